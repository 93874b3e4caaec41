// The real ombrel program with a [Fleet] section, linked to a fleet on loopback in this process:
// commands reach the pseudo-terminal as the menu's bytes, the link comes back by itself, and a
// section that does not hold up leaves the station running.
#include "tests/link/FakeFleet.h"
#include "tests/support/PtyPair.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

const QByteArray kToken = "harbour-token-5f2a";

// The fleet and the pseudo-terminal live in the test process while the station runs as a child, so
// the tests judge it by the link, the terminal, its standard error and its work folder.
class LinkEndToEnd : public ::testing::Test
{
protected:
    // The token file and the settings are written and closed before the child starts, so it reads
    // them complete. A tokenMode of 0600 lets the link start; 0644 makes the station refuse it.
    void start(mode_t tokenMode = 0600)
    {
        ASSERT_TRUE(pty.ok());
        ASSERT_TRUE(QDir().mkpath(work));
        ASSERT_TRUE(QDir().mkpath(config + "/Velmarin Ombrel"));
        const QString token = root.path() + "/harbour.token";
        QFile t(token);
        ASSERT_TRUE(t.open(QIODevice::WriteOnly));
        t.write(kToken + "\n");
        t.close();
        ASSERT_EQ(::chmod(QFile::encodeName(token).constData(), tokenMode), 0);
        QFile f(config + "/Velmarin Ombrel/Velmarin Ombrel.conf");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QStringLiteral("[Ports]\nCom1=%1\n\n[Fleet]\nUrl=%2\nTokenFile=%3\nName=Harbour\n")
                    .arg(pty.devicePath(), fleet.url().toString(), token)
                    .toUtf8());
        f.close();

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        // Leads the station to the settings written above instead of those of the user running the
        // test.
        env.insert("XDG_CONFIG_HOME", config);
        station.setProcessEnvironment(env);
        station.setWorkingDirectory(work);
        // Connected before the start so that no output is missed; reading empties the channel, so
        // the text is gathered here for the waits and for TearDown().
        QObject::connect(&station, &QProcess::readyReadStandardError,
                         [this] { standardError += station.readAllStandardError(); });
        station.start(QStringLiteral(OMBREL_BINARY), {});
        ASSERT_TRUE(station.waitForStarted(5000));
    }

    void TearDown() override
    {
        station.kill();
        station.waitForFinished(5000);
        EXPECT_FALSE(standardError.contains(kToken)) << "standard error shows the token";
    }

    // Outcomes are looked up by id, so a test needs a new id for each command: a repeated one
    // would find the earlier outcome at once. Without an outcome the expectation fails and the
    // result is empty.
    QString sendAndAwait(const QJsonObject& message)
    {
        const QString id = message.value(QLatin1String("id")).toString();
        fleet.send(message);
        EXPECT_TRUE(waitUntil([&] { return !fleet.outcomeOf(id).isEmpty(); }));
        return fleet.outcomeOf(id);
    }

    static QJsonObject command(const QString& id, const QString& kind, const QString& vehicle,
                               const QString& text = QString())
    {
        return {{"type", "command"},  {"id", id},     {"kind", kind},
                {"vehicle", vehicle}, {"text", text}, {"desk", "North"}};
    }

    FakeFleet fleet;
    PtyPair pty;
    // Declared ahead of work and config, whose initializers call root.path().
    QTemporaryDir root;
    const QString work = root.path() + "/work";
    const QString config = root.path() + "/config";
    QProcess station;
    QByteArray standardError;
};

} // namespace

TEST_F(LinkEndToEnd, commandsFromTheFleetReachThePortAsTheMenusFrames)
{
    start();
    ASSERT_TRUE(waitUntil([&] { return fleet.linked() && !fleet.received.isEmpty(); }));
    const QJsonObject hello = fleet.received.front();
    EXPECT_EQ(hello.value("name").toString(), QStringLiteral("Harbour"));
    // A missing key would read as undefined, so this also requires that udp_port is present as an
    // explicit null.
    EXPECT_TRUE(hello.value("udp_port").isNull()); // forwarding is off at every start
    EXPECT_EQ(QDir(hello.value("folder").toString()).canonicalPath(), QDir(work).canonicalPath());
    ASSERT_TRUE(waitUntil([&] { return standardError.contains("fleet link up"); }));

    EXPECT_EQ(sendAndAwait(command("c-1", "poll", "12")), QStringLiteral("sent"));
    EXPECT_EQ(sendAndAwait(command("c-2", "message", "-07", QStringLiteral("Caf\u00e9 at 5"))),
              QStringLiteral("sent"));
    // Written out as it is, this text would end the frame for 12 early and put 13W, a poll of
    // vehicle 13, on the line.
    EXPECT_EQ(sendAndAwait(command("c-3", "message", "12", QStringLiteral("a\r\n13W"))),
              QStringLiteral("refused: text has a control character"));
    // Vehicle -07 goes out as -7, and the accented letter as the single byte E9.
    const QByteArray expected = QByteArray("12W\r\n") + "-7mCaf\xe9 at 5\r\n";
    EXPECT_EQ(pty.read(expected.size(), 5000), expected);
    // Nothing more arrives for 200 ms, so the refused command left no bytes.
    EXPECT_EQ(pty.read(1, 200), QByteArray());
}

TEST_F(LinkEndToEnd, aFleetGoneAndBackIsLinkedAgainWithoutTheOperator)
{
    start();
    ASSERT_TRUE(waitUntil([&] { return standardError.contains("fleet link up"); }));
    // Kept before the close, because the station's Url names this port and the fleet must listen
    // there again.
    const quint16 port = fleet.port();
    fleet.close();
    ASSERT_TRUE(waitUntil([&] { return standardError.contains("fleet link lost"); }))
        << standardError.constData();
    ASSERT_TRUE(fleet.listen(port));
    // Once the second hello is in, the welcome has gone out ahead of any command.
    ASSERT_TRUE(waitUntil([&] { return fleet.messagesOfType("hello").size() == 2; }));
    EXPECT_EQ(sendAndAwait(command("c-1", "poll", "5")), QStringLiteral("sent"));
    EXPECT_EQ(pty.read(4, 5000), QByteArray("5W\r\n"));
    EXPECT_EQ(station.state(), QProcess::Running);
}

TEST_F(LinkEndToEnd, aTokenFileOthersCanReadLeavesTheStationRunningWithoutALink)
{
    start(0644);
    ASSERT_TRUE(waitUntil([&] { return standardError.contains("fleet link not started"); }));
    EXPECT_TRUE(standardError.contains("chmod 600")) << standardError.constData();
    // The station runs on: a report still reaches its daily log.
    ASSERT_TRUE(pty.write("12|5|256000|-128000|A|x3|hello\r\n"));
    ASSERT_TRUE(waitUntil([&] {
        for (const QString& name : QDir(work).entryList(QDir::Files)) {
            QFile log(work + "/" + name);
            // The station's own clock dates the log, so the name is recognised by its two hyphens,
            // as in 03-20-2026. A log that does not hold the report yet makes the wait try again.
            if (name.count(u'-') == 2 && log.open(QIODevice::ReadOnly) &&
                log.readAll().contains("hello"))
                return true;
        }
        return false;
    }));
    EXPECT_EQ(fleet.links, 0);
    EXPECT_EQ(station.state(), QProcess::Running);
}
