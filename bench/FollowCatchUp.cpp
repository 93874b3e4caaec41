// How long following a folder takes to catch up on a daily log that already holds many records,
// and how long the event loop goes unanswered meanwhile (the largest gap between the ticks of a
// 10 ms timer), into a fresh SQLite store.
//
// Usage: bench/follow_catch_up [records, default 1000000] [folder for the log and store, default
// a temporary folder; /dev/shm keeps the disk out of it]

#include "common/Clock.h"
#include "fleet/core/DatabaseLocation.h"
#include "fleet/ingest/BatchWriter.h"
#include "fleet/ingest/LogFollower.h"
#include "fleet/store/Store.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace fleet;

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const qint64 records = argc > 1 ? QByteArray(argv[1]).toLongLong() : 1'000'000;
    QTemporaryDir root(argc > 2 ? QString::fromLocal8Bit(argv[2]) + QStringLiteral("/follow-XXXXXX")
                                : QDir::tempPath() + QStringLiteral("/follow-XXXXXX"));
    const QString folder = root.filePath(QStringLiteral("station"));
    QDir().mkpath(folder);

    const QDate day = QDate::currentDate().addDays(-1);
    {
        QFile log(folder + QLatin1Char('/') + day.toString(QStringLiteral("MM-dd-yyyy")));
        if (!log.open(QIODevice::WriteOnly))
            return 1;
        QByteArray chunk;
        for (qint64 i = 0; i < records; ++i) {
            chunk += QStringLiteral(" %1 , 60.%2 , 5.32 , 5 ,A,x3, 0 ,|t\r\n")
                         .arg(i % 500)
                         .arg(i, 7, 10, QLatin1Char('0'))
                         .toLatin1();
            if (chunk.size() > (1 << 20)) {
                log.write(chunk);
                chunk.clear();
            }
        }
        log.write(chunk);
    }

    const Result<DatabaseLocation> location =
        parseDatabaseLocation(root.filePath(QStringLiteral("fleet.sqlite")));
    if (!location)
        return 1;
    Result<std::unique_ptr<Store>> store = Store::open(location.value());
    if (!store)
        return 1;
    SystemClock clock;
    BatchWriter writer(*store.value());
    LogFollower follower(writer, *store.value(), clock, folder);

    QElapsedTimer elapsed;
    QElapsedTimer sinceTick;
    std::vector<qint64> gaps;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        gaps.push_back(sinceTick.restart());
        if (writer.storedCount() + writer.duplicateCount() >= records && writer.queued() == 0)
            app.quit();
    });
    tick.start(10);
    sinceTick.start();
    elapsed.start();
    if (follower.start())
        return 1;
    gaps.push_back(sinceTick.elapsed());
    app.exec();
    const qint64 took = elapsed.elapsed();
    std::sort(gaps.begin(), gaps.end());
    const auto at = [&](double q) {
        return gaps[std::min(gaps.size() - 1, size_t(q * gaps.size()))];
    };
    std::printf("%lld records caught up in %.2f s (%.0f records/s), dropped %lld; between the "
                "ticks of a 10 ms timer: median %lld ms, 99th percentile %lld ms, most %lld ms\n",
                records, took / 1000.0, records * 1000.0 / took, writer.droppedCount(), at(0.5),
                at(0.99), gaps.back());
    return 0;
}
