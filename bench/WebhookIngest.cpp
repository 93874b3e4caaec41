// The ingest rate with webhooks beside it: the same reports written through the batch writer into
// a fresh SQLite store, with an event raised for every tenth report, side by side with no
// webhooks, with a receiver that accepts and never answers (its events pile up in the outbox),
// and with a URL that refuses connections. Also the largest gap between the ticks of a 10 ms
// timer meanwhile: the event thread must never wait for the webhooks.
//
// Usage: bench/webhook_ingest [reports, default 300000] [reports per event, default 10]
//        [folder for the stores, default a temporary folder; /dev/shm keeps the disk out of it]
//        [rounds, default 3]

#include "fleet/core/DatabaseLocation.h"
#include "fleet/ingest/BatchWriter.h"
#include "fleet/store/Store.h"
#include "fleet/webhooks/Webhooks.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

using namespace fleet;

namespace {

enum class Mode { None, Hanging, HangingFull, Refusing };

const char* modeName(Mode mode)
{
    switch (mode) {
    case Mode::None:
        return "no webhooks";
    case Mode::Hanging:
        return "a receiver that never answers";
    case Mode::HangingFull:
        return "the same, MaxOutbox=2000 (trimming)";
    case Mode::Refusing:
        break;
    }
    return "a URL that refuses connections";
}

struct Outcome
{
    double seconds = 0;
    qint64 maxGapMs = 0;
    qint64 waitingInOutbox = 0;
};

Outcome run(Mode mode, const QString& folder, qint64 reports, int perEvent)
{
    static int runs = 0;
    const QString path = folder + QStringLiteral("/%1.sqlite").arg(++runs);
    const DatabaseLocation location = parseDatabaseLocation(path).value();
    auto opened = Store::open(location);
    if (!opened) {
        std::fprintf(stderr, "%s\n", qPrintable(opened.failure().description));
        std::exit(1);
    }
    std::unique_ptr<Store> store = std::move(const_cast<std::unique_ptr<Store>&>(opened.value()));

    // Accepts, reads and never answers.
    QTcpServer hanging;
    QList<QTcpSocket*> held;
    hanging.listen(QHostAddress::LocalHost);
    QObject::connect(&hanging, &QTcpServer::newConnection, [&] {
        while (QTcpSocket* s = hanging.nextPendingConnection()) {
            held.append(s);
            QObject::connect(s, &QTcpSocket::readyRead, s, [s] { s->readAll(); });
        }
    });
    quint16 closedPort = 0;
    {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost);
        closedPort = probe.serverPort();
    }
    std::unique_ptr<Webhooks> webhooks;
    if (mode != Mode::None) {
        WebhookSettings settings;
        const QString url = mode != Mode::Refusing
                                ? QStringLiteral("http://127.0.0.1:%1/h").arg(hanging.serverPort())
                                : QStringLiteral("http://127.0.0.1:%1/h").arg(closedPort);
        settings.targets.append(webhookTarget(QStringLiteral("Url1"), url).value());
        if (mode == Mode::HangingFull)
            settings.maxOutbox = 2000;
        webhooks = std::make_unique<Webhooks>(location, settings);
        webhooks->start();
    }

    BatchWriter writer(*store);
    writer.setFlushInterval(100); // as with the dashboard on
    const QDateTime start = QDateTime::currentDateTimeUtc();
    QElapsedTimer elapsed;
    elapsed.start();
    qint64 added = 0;
    qint64 lastTick = 0;
    qint64 maxGap = 0;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const qint64 now = elapsed.elapsed();
        maxGap = std::max(maxGap, now - lastTick);
        lastTick = now;
    });
    tick.start(10);
    // Reports arrive in bursts of 500 per turn of the event loop, as datagrams do under load.
    QTimer feed;
    QObject::connect(&feed, &QTimer::timeout, [&] {
        // As fast as the writer takes them: its queue never reaches its bound (which would drop).
        if (writer.queued() >= 100'000)
            return;
        for (int i = 0; i < 500 && added < reports; ++i, ++added) {
            Position p;
            p.arrival = start.addMSecs(added);
            p.day = p.arrival->toLocalTime().date();
            p.station = QStringLiteral("127.0.0.1:40000");
            p.vehicle = int(added % 500);
            p.lat = 60.39 + double(added % 1000) / 1e5;
            p.lon = 5.32;
            p.field2 = 5;
            p.field5 = QStringLiteral("A");
            p.field6 = QStringLiteral("x3");
            p.text = QStringLiteral("report %1").arg(added);
            writer.add({std::move(p), {}});
            if (webhooks && added % perEvent == 0)
                webhooks->enqueue(QStringLiteral("{\"time\":\"%1\",\"vehicle\":%2,\"station\":"
                                                 "\"127.0.0.1:40000\",\"kind\":\"geofence "
                                                 "enter\",\"detail\":\"Depot north\",\"lat\":60.39,"
                                                 "\"lon\":5.32,\"report\":%3}")
                                      .arg(start.addMSecs(added).toString(Qt::ISODateWithMs))
                                      .arg(added % 500)
                                      .arg(added)
                                      .toUtf8());
        }
        if (added >= reports)
            feed.stop();
    });
    feed.start(0);
    QObject::connect(&writer, &BatchWriter::positionsStored, [&] {
        if (writer.storedCount() + writer.droppedCount() >= reports)
            QCoreApplication::quit();
    });
    QCoreApplication::exec();
    Outcome out;
    out.seconds = double(elapsed.elapsed()) / 1000.0;
    out.maxGapMs = maxGap;
    if (writer.droppedCount() > 0)
        std::fprintf(stderr, "%lld reports dropped\n", qlonglong(writer.droppedCount()));
    if (webhooks) {
        webhooks->finish(5000);
        const WebhooksStatus status = webhooks->status();
        out.waitingInOutbox = status.targets.isEmpty() ? 0 : status.targets[0].waiting;
    }
    for (QTcpSocket* s : held)
        delete s;
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const qint64 reports = argc > 1 ? QByteArray(argv[1]).toLongLong() : 300'000;
    const int perEvent = argc > 2 ? std::max(1, QByteArray(argv[2]).toInt()) : 10;
    QTemporaryDir root(argc > 3 ? QString::fromLocal8Bit(argv[3]) + QStringLiteral("/hooks-XXXXXX")
                                : QDir::tempPath() + QStringLiteral("/hooks-XXXXXX"));
    const int rounds = argc > 4 ? std::max(1, QByteArray(argv[4]).toInt()) : 3;
    std::printf("%lld reports into SQLite, an event every %d reports, %d rounds (the modes "
                "interleaved; the median shown)\n",
                qlonglong(reports), perEvent, rounds);
    const Mode modes[] = {Mode::None, Mode::Hanging, Mode::HangingFull, Mode::Refusing};
    std::vector<double> rates[4];
    qint64 gaps[4] = {};
    qint64 outbox[4] = {};
    for (int round = 0; round < rounds; ++round) {
        for (Mode mode : modes) {
            const Outcome o = run(mode, root.path(), reports, perEvent);
            rates[int(mode)].push_back(double(reports) / o.seconds);
            gaps[int(mode)] = std::max(gaps[int(mode)], o.maxGapMs);
            outbox[int(mode)] = o.waitingInOutbox;
            // Each run's store goes: the folder may be a small tmpfs.
            for (const QString& name : QDir(root.path()).entryList(QDir::Files))
                QFile::remove(root.filePath(name));
        }
    }
    std::printf("%-38s %12s %12s %14s %14s\n", "webhooks", "reports/s", "vs none", "largest gap",
                "outbox at end");
    double none = 0;
    for (Mode mode : modes) {
        std::vector<double>& r = rates[int(mode)];
        std::sort(r.begin(), r.end());
        const double median = r[r.size() / 2];
        if (mode == Mode::None)
            none = median;
        std::printf("%-38s %12.0f %11.0f%% %11lld ms %14lld\n", modeName(mode), median,
                    100.0 * median / none, qlonglong(gaps[int(mode)]),
                    qlonglong(outbox[int(mode)]));
    }
    return 0;
}
