// The ingest rate with webhooks beside it: the same reports written through the batch writer into
// a fresh SQLite store, with an event raised for every tenth report, side by side with no
// webhooks, with a receiver that accepts and never answers (its events pile up in the outbox),
// and with a URL that refuses connections. Also the largest gap between the ticks of a 10 ms
// timer meanwhile: the event thread must never wait for the webhooks.
//
// Usage: bench/webhook_ingest [reports, default 300000] [reports per event, default 10]
//        [folder for the stores, default a temporary folder; /dev/shm keeps the disk out of it]

#include "fleet/core/DatabaseLocation.h"
#include "fleet/ingest/BatchWriter.h"
#include "fleet/store/Store.h"
#include "fleet/webhooks/Webhooks.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <memory>

using namespace fleet;

namespace {

enum class Mode { None, Hanging, Refusing };

const char* modeName(Mode mode)
{
    switch (mode) {
    case Mode::None:
        return "no webhooks";
    case Mode::Hanging:
        return "a receiver that never answers";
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
        const QString url = mode == Mode::Hanging
                                ? QStringLiteral("http://127.0.0.1:%1/h").arg(hanging.serverPort())
                                : QStringLiteral("http://127.0.0.1:%1/h").arg(closedPort);
        settings.targets.append(webhookTarget(QStringLiteral("Url1"), url).value());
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
        if (writer.storedCount() >= reports)
            QCoreApplication::quit();
    });
    QCoreApplication::exec();
    Outcome out;
    out.seconds = double(elapsed.elapsed()) / 1000.0;
    out.maxGapMs = maxGap;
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
    std::printf("%lld reports into SQLite, an event every %d reports\n", qlonglong(reports),
                perEvent);
    std::printf("%-34s %12s %14s %18s\n", "webhooks", "reports/s", "largest gap", "outbox at end");
    for (Mode mode : {Mode::None, Mode::Hanging, Mode::Refusing, Mode::None, Mode::Hanging}) {
        const Outcome o = run(mode, root.path(), reports, perEvent);
        std::printf("%-34s %12.0f %11lld ms %18lld\n", modeName(mode), double(reports) / o.seconds,
                    qlonglong(o.maxGapMs), qlonglong(o.waitingInOutbox));
        std::fflush(stdout);
    }
    return 0;
}
