// The real station and the real fleet service side by side: the station writes its daily log as
// reports arrive on its pseudo-terminal, and ombrel-fleet --follow picks each record up. And the
// service alone, catching up on a folder that already holds a large daily log.

#include "fleet/core/DatabaseLocation.h"
#include "tests/fleet/support/FleetTestSupport.h"
#include "tests/support/PtyPair.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <csignal>
#include <termios.h>

namespace {

// The order of the steps matters: the service follows the still empty folder before the station
// starts, so both records reach it as lines appended later, and the checks on last_seen and the
// live state depend on that. Bytes written to the pseudo-terminal pass through the station into
// its log file, from there through the service into the database, and are read back by a separate
// query process.
TEST(StationFollow, theFleetFollowsTheRealStationsDailyLog)
{
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    QTemporaryDir root;
    const QString work = root.filePath(QStringLiteral("work"));
    const QString config = root.filePath(QStringLiteral("config"));
    const QString db = root.filePath(QStringLiteral("fleet.sqlite"));
    ASSERT_TRUE(QDir().mkpath(work));
    ASSERT_TRUE(QDir().mkpath(config + QStringLiteral("/Velmarin Ombrel")));
    {
        // The block closes the file on leaving, which flushes its buffer before the station is
        // started and reads its port from it.
        QFile f(config + QStringLiteral("/Velmarin Ombrel/Velmarin Ombrel.conf"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QStringLiteral("[Ports]\nCom1=%1\n").arg(pty.devicePath()).toUtf8());
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // Both processes and the later queries share this environment, so settings and data land under
    // the temporary directory instead of the user's own.
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), config);
    env.insert(QStringLiteral("XDG_DATA_HOME"), root.filePath(QStringLiteral("data")));

    QProcess fleet;
    fleet.setProcessEnvironment(env);
    fleet.start(QStringLiteral(OMBREL_FLEET_BINARY),
                {QStringLiteral("--follow"), work, QStringLiteral("--db"), db,
                 QStringLiteral("--http"), QStringLiteral("none")});
    ASSERT_TRUE(fleet.waitForStarted());
    QByteArray fleetLog;
    // Reading standard error drains it, so the pieces are collected: the awaited word may arrive
    // split over two reads, and the whole log is needed again for the failure message below.
    ASSERT_TRUE(waitFor([&] {
        fleetLog += fleet.readAllStandardError();
        return fleetLog.contains("serving:");
    }));

    QProcess station;
    station.setProcessEnvironment(env);
    station.setWorkingDirectory(work);
    station.start(QStringLiteral(OMBREL_BINARY), {});
    ASSERT_TRUE(station.waitForStarted(5000));
    // Written only once the station has the line in raw mode: before that the pseudo-terminal's
    // own line discipline would cook the bytes (a CR made an LF), and a slow start on a loaded
    // machine would lose the records.
    ASSERT_TRUE(waitFor(
        [&] {
            // The terminal settings belong to the pair, so the master end shows what the station
            // has set on its device. A new pseudo-terminal starts in canonical mode; ICANON
            // cleared means the station has opened and configured it.
            termios tio{};
            return ::tcgetattr(pty.masterFd(), &tio) == 0 && !(tio.c_lflag & ICANON);
        },
        30000));
    // Latitude is sent in units of 1/100000 degree: 6040000 must come back as 60.4 for vehicle 7.
    // The first text holds a comma, which must survive although the daily log itself separates its
    // fields with commas.
    ASSERT_TRUE(pty.write("12|5|6039000|532000|A|x3|first, with a comma\r\n"
                          "7|1|6040000|533000|B|yF|second\r\n"));

    // Runs the service binary as a one-off query on the same database. Output that is empty or not
    // valid JSON parses to a null document and so to an empty array, which makes the wait below
    // try again instead of failing.
    auto vehicles = [&] {
        QProcess query;
        query.setProcessEnvironment(env);
        query.start(QStringLiteral(OMBREL_FLEET_BINARY),
                    {QStringLiteral("vehicles"), QStringLiteral("--db"), db,
                     QStringLiteral("--format"), QStringLiteral("json")});
        query.waitForFinished(10000);
        return QJsonDocument::fromJson(query.readAllStandardOutput()).array();
    };
    QJsonArray seen;
    // A timeout here is a non-fatal failure, so the test still goes on to stop both processes and
    // check how the service exits.
    EXPECT_TRUE(waitFor(
        [&] {
            seen = vehicles();
            return seen.size() == 2;
        },
        60000))
        << (fleetLog + fleet.readAllStandardError()).toStdString() << "\nin the folder: "
        << QDir(work).entryList(QDir::Files).join(QLatin1Char(' ')).toStdString();
    // The station is simply killed, since its records are already stored; the service gets SIGTERM
    // because its orderly exit with code 0 is part of the test.
    station.kill();
    station.waitForFinished(5000);
    ::kill(pid_t(fleet.processId()), SIGTERM);
    EXPECT_TRUE(fleet.waitForFinished(10000));
    EXPECT_EQ(fleet.exitCode(), 0);

    // Fatal, because the elements are indexed next. The query lists vehicle 7 before 12 although
    // 12 reported first.
    ASSERT_EQ(seen.size(), 2);
    const QJsonObject seven = seen[0].toObject();
    const QJsonObject twelve = seen[1].toObject();
    EXPECT_EQ(seven[QStringLiteral("vehicle")].toInt(), 7);
    EXPECT_DOUBLE_EQ(seven[QStringLiteral("lat")].toDouble(), 60.4);
    EXPECT_EQ(twelve[QStringLiteral("text")].toString(), QStringLiteral("first, with a comma"));
    EXPECT_EQ(twelve[QStringLiteral("station")].toString(), QDir(work).absolutePath());
    // Appended after following started: the time it was read.
    EXPECT_TRUE(twelve[QStringLiteral("last_seen")].isString());
    EXPECT_EQ(twelve[QStringLiteral("state")].toString(), QStringLiteral("live"));
}

// SIGTERM while the folder's backlog is still being read ends the service in order (the last
// batch written, the closing log line); the next start goes on from where the first one stopped.
TEST(StationFollow, aSignalDuringTheCatchUpEndsInOrderAndTheNextStartGoesOnFromThere)
{
    // Large enough that the backlog is still being read when the signal arrives. With a short log
    // the service could catch up first, and the check that "caught up" is absent would fail.
    constexpr int kRecords = 600'000;
    QTemporaryDir root;
    const QString work = root.filePath(QStringLiteral("work"));
    const QString db = root.filePath(QStringLiteral("fleet.sqlite"));
    ASSERT_TRUE(QDir().mkpath(work));
    {
        // The file is named after its day, here yesterday: a run on 23 December 2026 would write
        // 12-22-2026.
        QFile log(work + QLatin1Char('/') +
                  QDate::currentDate().addDays(-1).toString(QStringLiteral("MM-dd-yyyy")));
        ASSERT_TRUE(log.open(QIODevice::WriteOnly));
        QByteArray bytes;
        // Spreads the records over vehicles 0 to 299, 2000 for each, and puts the index into the
        // latitude so that no two lines are alike. For example, i = 1234 gives vehicle 34 at
        // 60.0001234.
        for (int i = 0; i < kRecords; ++i)
            bytes += QStringLiteral(" %1 , 60.%2 , 5.32 , 5 ,A,x3, 0 ,|t\r\n")
                         .arg(i % 300)
                         .arg(i, 7, 10, QLatin1Char('0'))
                         .toLatin1();
        ASSERT_EQ(log.write(bytes), bytes.size());
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), root.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_DATA_HOME"), root.filePath(QStringLiteral("data")));
    // Both starts use the same arguments, so the second one finds the database the first one left
    // behind.
    const QStringList arguments{QStringLiteral("--follow"), work,
                                QStringLiteral("--db"),     db,
                                QStringLiteral("--http"),   QStringLiteral("none")};

    QProcess first;
    first.setProcessEnvironment(env);
    first.start(QStringLiteral(OMBREL_FLEET_BINARY), arguments);
    ASSERT_TRUE(first.waitForStarted());
    QByteArray firstLog;
    ASSERT_TRUE(waitFor([&] {
        firstLog += first.readAllStandardError();
        return firstLog.contains("serving:");
    }));
    ::kill(pid_t(first.processId()), SIGTERM);
    ASSERT_TRUE(first.waitForFinished(20000));
    // The closing lines are written after the signal, later than the last read in the wait above,
    // so the rest is fetched once the process has ended.
    firstLog += first.readAllStandardError();
    // A process that dies from an unhandled SIGTERM is reported as a crash exit, so this shows
    // that the service handled the signal itself.
    EXPECT_EQ(first.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(first.exitCode(), 0);
    EXPECT_TRUE(firstLog.contains("stopping:")) << firstLog.constData();
    EXPECT_FALSE(firstLog.contains("caught up")) << "the signal waited for the backlog";

    QProcess second;
    second.setProcessEnvironment(env);
    second.start(QStringLiteral(OMBREL_FLEET_BINARY), arguments);
    ASSERT_TRUE(second.waitForStarted());
    QByteArray secondLog;
    EXPECT_TRUE(waitFor(
        [&] {
            secondLog += second.readAllStandardError();
            return secondLog.contains("caught up");
        },
        180'000));
    ::kill(pid_t(second.processId()), SIGTERM);
    ASSERT_TRUE(second.waitForFinished(20000));
    EXPECT_EQ(second.exitCode(), 0);

    // Counted after both services have ended. The exact number checks both sides of the restart: a
    // skipped stretch would give fewer than 600000 positions, a stretch stored twice would give
    // more.
    const auto store = fleet::Store::open(fleet::parseDatabaseLocation(db).value());
    ASSERT_TRUE(store.ok());
    EXPECT_EQ(store.value()->positionCount().value(), kRecords);
}

} // namespace
