#pragma once
// What the log follower's suites share: a follower over a folder in a temporary directory with a
// real store and writer, records as the station writes them, the service's log lines, and the
// store's write lock held from outside.

#include "fleet/core/DatabaseLocation.h"
#include "fleet/core/Log.h"
#include "fleet/ingest/BatchWriter.h"
#include "fleet/ingest/LogFollower.h"
#include "receive/ReceivePath.h"
#include "tests/fleet/support/FleetTestSupport.h"
#include "tests/support/ManualClock.h"

#include <QDir>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

namespace fleet::testing_follow {

// The record the station appends for a report line (with its CR LF).
inline QByteArray stationRecord(int vehicle, int lat, const QString& text = QStringLiteral("t"))
{
    PositionReport report;
    ParsePositionReport(
        QStringLiteral("%1|5|%2|532000|A|x3|%3\r\n").arg(vehicle).arg(lat).arg(text), report);
    return DailyLogRecord(report).toLatin1();
}

inline void append(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::Append));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// The store's write lock, held from a connection of its own as another program would hold it:
// BEGIN IMMEDIATE on SQLite, the positions table locked against writers on PostgreSQL. Readers
// go on.
class WriteLock
{
public:
    explicit WriteLock(const QString& dbArgument)
    {
        const DatabaseLocation location = parseDatabaseLocation(dbArgument).value();
        const bool pg = location.kind == DatabaseLocation::Kind::Postgresql;
        QSqlDatabase db = QSqlDatabase::addDatabase(
            pg ? QStringLiteral("QPSQL") : QStringLiteral("QSQLITE"), kName);
        if (pg) {
            db.setHostName(location.host);
            if (location.port > 0)
                db.setPort(location.port);
            db.setUserName(location.user);
            db.setPassword(location.password);
            db.setDatabaseName(location.database);
        } else {
            db.setDatabaseName(location.sqlitePath);
        }
        EXPECT_TRUE(db.open()) << db.lastError().text().toStdString();
        QSqlQuery query(db);
        for (const QString& sql :
             pg ? QStringList{QStringLiteral("BEGIN"),
                              QStringLiteral("LOCK TABLE positions IN EXCLUSIVE MODE")}
                : QStringList{QStringLiteral("BEGIN IMMEDIATE")})
            EXPECT_TRUE(query.exec(sql)) << query.lastError().text().toStdString();
    }
    ~WriteLock() { release(); }
    void release()
    {
        if (!QSqlDatabase::contains(kName))
            return;
        {
            QSqlDatabase db = QSqlDatabase::database(kName);
            QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
            db.close();
        }
        QSqlDatabase::removeDatabase(kName);
    }

private:
    static inline const QString kName = QStringLiteral("test-write-lock");
};

class LogFollowerTest : public testing::Test
{
protected:
    virtual StoreKind kind() const { return StoreKind::Sqlite; }
    void SetUp() override
    {
        t = makeTestStore(kind());
        ASSERT_TRUE(t);
        folder = t->dir.filePath(QStringLiteral("station"));
        ASSERT_TRUE(QDir().mkpath(folder));
        writer = std::make_unique<BatchWriter>(*t->store);
    }
    std::unique_ptr<LogFollower> follow()
    {
        auto f = std::make_unique<LogFollower>(*writer, *t->store, clock, folder);
        const MaybeFailure failed = f->start();
        EXPECT_FALSE(failed) << (failed ? failed->description.toStdString() : "");
        return f;
    }
    // Until the follower has read its logs as far as they go and the writer has stored it all.
    void settle(const LogFollower& f, int timeoutMs = 120'000)
    {
        ASSERT_TRUE(waitFor([&] { return f.caughtUp() && writer->queued() == 0; }, timeoutMs));
        ASSERT_TRUE(writer->flush());
    }
    QString log(const char* name) const { return folder + QLatin1Char('/') + QLatin1String(name); }
    QList<Position> positions(int vehicle)
    {
        writer->flush();
        return t->store->track(vehicle, std::nullopt, std::nullopt).value();
    }
    qint64 count()
    {
        writer->flush();
        return t->store->positionCount().value();
    }

    ManualClock clock{QDateTime(QDate(2026, 12, 23), QTime(10, 40))};
    std::unique_ptr<TestStore> t;
    std::unique_ptr<BatchWriter> writer;
    QString folder;
};

// The same fixture on both stores.
class LogFollowerBehaviour : public LogFollowerTest, public testing::WithParamInterface<StoreKind>
{
protected:
    StoreKind kind() const override { return GetParam(); }
};

inline QByteArray records(int vehicle, int count, int firstLat = 6039000)
{
    QByteArray bytes;
    for (int i = 0; i < count; ++i)
        bytes += stationRecord(vehicle, firstLat + i);
    return bytes;
}

} // namespace fleet::testing_follow
