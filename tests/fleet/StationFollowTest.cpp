// The real station and the real fleet service side by side: the station writes its daily log as
// reports arrive on its pseudo-terminal, and ombrel-fleet --follow picks each record up.

#include "tests/fleet/support/FleetTestSupport.h"
#include "tests/support/PtyPair.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <csignal>

namespace {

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
        QFile f(config + QStringLiteral("/Velmarin Ombrel/Velmarin Ombrel.conf"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QStringLiteral("[Ports]\nCom1=%1\n").arg(pty.devicePath()).toUtf8());
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), config);
    env.insert(QStringLiteral("XDG_DATA_HOME"), root.filePath(QStringLiteral("data")));

    QProcess fleet;
    fleet.setProcessEnvironment(env);
    fleet.start(QStringLiteral(OMBREL_FLEET_BINARY),
                {QStringLiteral("--follow"), work, QStringLiteral("--db"), db,
                 QStringLiteral("--http"), QStringLiteral("none")});
    ASSERT_TRUE(fleet.waitForStarted());
    QByteArray fleetLog;
    ASSERT_TRUE(waitFor([&] {
        fleetLog += fleet.readAllStandardError();
        return fleetLog.contains("serving:");
    }));

    QProcess station;
    station.setProcessEnvironment(env);
    station.setWorkingDirectory(work);
    station.start(QStringLiteral(OMBREL_BINARY), {});
    ASSERT_TRUE(station.waitForStarted(5000));
    ASSERT_TRUE(pty.write("12|5|6039000|532000|A|x3|first, with a comma\r\n"
                          "7|1|6040000|533000|B|yF|second\r\n"));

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
    EXPECT_TRUE(waitFor(
        [&] {
            seen = vehicles();
            return seen.size() == 2;
        },
        15000));
    station.kill();
    station.waitForFinished(5000);
    ::kill(pid_t(fleet.processId()), SIGTERM);
    EXPECT_TRUE(fleet.waitForFinished(10000));
    EXPECT_EQ(fleet.exitCode(), 0);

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

} // namespace
