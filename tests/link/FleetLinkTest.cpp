// The link against a fleet on loopback: the hello, the welcome, refusals and back-off, the
// handshake timer, the ping deadline, a fleet gone and back, and commands with their outcomes.
#include "link/FleetLink.h"

#include "tests/link/FakeFleet.h"

#include <QJsonArray>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace {

// Records what reaches the station and answers with a scripted outcome.
struct RecordingTarget : RemoteCommandTarget
{
    struct Call
    {
        QString frame, desk, kind, vehicle;
    };
    // Stands in for the station's sending side: it keeps the arguments for the test to check and
    // returns whatever outcome the test has set.
    QString sendRemote(const QString& frame, const QString& desk, const QString& kind,
                       const QString& vehicle) override
    {
        calls.push_back({frame, desk, kind, vehicle});
        // Sampled during the call, the only moment at which the test can see how many commands are
        // still queued behind the one being served.
        if (link)
            waitingSeen = std::max(waitingSeen, link->waitingCommands());
        return outcome;
    }
    std::vector<Call> calls;
    QString outcome = kOutcomeSent;
    const FleetLink* link = nullptr;
    int waitingSeen = 0;
};

// The same value as FakeFleet's default token, so a link is welcomed unless a test changes the
// fleet's token.
const QByteArray kStationToken = "harbour-token-5f2a";

// Short times so that failures and retries happen within a test. The pong deadline is longer than
// one ping interval, and the retry delay can double three times, 20 to 160, before it reaches its
// longest.
LinkTiming quickTiming()
{
    LinkTiming t;
    t.handshakeMs = 300;
    t.pingIntervalMs = 100;
    t.pongDeadlineMs = 200;
    t.firstRetryMs = 20;
    t.longestRetryMs = 160;
    // Far longer than a test's link stays up, so the back-off is not started again by chance; the
    // test that wants that sets 0.
    t.stableMs = 60000;
    return t;
}

// Joins a real FleetLink to the fake fleet and counts its signals. A test sets up the fleet or the
// target, calls link() or upLink(), then waits on the counters, which change only while the event
// loop runs.
class FleetLinkTest : public ::testing::Test
{
protected:
    // Builds and starts a link. A null udpPort stands for a station that does not forward its
    // reports.
    FleetLink& link(const QUrl& url, LinkTiming timing = quickTiming(),
                    std::optional<quint16> udpPort = 40123)
    {
        m_link = std::make_unique<FleetLink>(
            FleetLinkSettings{url, kStationToken, QStringLiteral("Harbour")}, target,
            StationReach{[udpPort] { return udpPort; },
                         [] { return QStringLiteral("/home/op/ombrel"); }},
            timing);
        m_link->setLog([this](const QString& line) {
            log << line;
            if (qEnvironmentVariableIsSet("LINK_TEST_LOG"))
                qInfo("%s", qPrintable(line));
        });
        target.link = m_link.get();
        QObject::connect(m_link.get(), &FleetLink::up, [this] { ++ups; });
        QObject::connect(m_link.get(), &FleetLink::lost, [this] { ++losses; });
        QObject::connect(m_link.get(), &FleetLink::attemptFailed,
                         [this](const QString& reason) { failures << reason; });
        // Started last, so that the log, the target and the counters are in place before the first
        // attempt can report anything.
        m_link->start();
        return *m_link;
    }

    // Waits for both ends: the link has had its welcome and the fleet still holds an open socket,
    // so a test can send at once.
    FleetLink& upLink()
    {
        FleetLink& l = link(fleet.url());
        EXPECT_TRUE(waitUntil([&] { return l.isUp() && fleet.linked(); }));
        return l;
    }

    QJsonObject command(const QString& id, const QString& kind, const QString& vehicle,
                        const QString& text = QString())
    {
        return {{QStringLiteral("type"), QStringLiteral("command")},
                {QStringLiteral("id"), id},
                {QStringLiteral("kind"), kind},
                {QStringLiteral("vehicle"), vehicle},
                {QStringLiteral("text"), text},
                {QStringLiteral("desk"), QStringLiteral("North")}};
    }

    void TearDown() override
    {
        // Checked after every test of this fixture, so each path the tests drive also shows that
        // the token stays out of the log.
        for (const QString& line : log)
            EXPECT_FALSE(line.toUtf8().contains(kStationToken)) << "a log line shows the token";
        // The link goes while the fleet, the target and the lists its handlers write to still
        // exist.
        m_link.reset();
    }

    FakeFleet fleet;
    RecordingTarget target;
    QStringList log;
    QStringList failures;
    int ups = 0;
    int losses = 0;

private:
    std::unique_ptr<FleetLink> m_link;
};

} // namespace

TEST_F(FleetLinkTest, theHelloNamesTheStationItsTokenAndWhereItsReportsComeFrom)
{
    FleetLink& l = upLink();
    ASSERT_FALSE(fleet.received.isEmpty());
    const QJsonObject hello = fleet.received.front();
    EXPECT_EQ(hello.value("type").toString(), QStringLiteral("hello"));
    EXPECT_EQ(hello.value("version").toInt(), 1);
    EXPECT_EQ(hello.value("name").toString(), QStringLiteral("Harbour"));
    EXPECT_EQ(hello.value("token").toString().toUtf8(), kStationToken);
    EXPECT_EQ(hello.value("udp_port").toInt(), 40123);
    EXPECT_EQ(hello.value("folder").toString(), QStringLiteral("/home/op/ombrel"));
    // The six fields are those checked above, so a field added to the hello fails here until the
    // test names it.
    EXPECT_EQ(hello.size(), 6);
    // No Origin header: the fleet refuses upgrades that carry one.
    EXPECT_EQ(fleet.origins, QStringList{QString()});
    EXPECT_EQ(fleet.paths, QStringList{QStringLiteral("/api/station")});
    EXPECT_TRUE(l.isUp());
    EXPECT_EQ(ups, 1);
    EXPECT_EQ(losses, 0);
}

TEST_F(FleetLinkTest, withoutForwardingTheHelloCarriesNoUdpPort)
{
    // The field must be present and null, not left out; a lookup of a missing field would not tell
    // the two apart.
    FleetLink& l = link(fleet.url(), quickTiming(), std::nullopt);
    ASSERT_TRUE(waitUntil([&] { return l.isUp(); }));
    const QJsonObject hello = fleet.received.front();
    ASSERT_TRUE(hello.contains("udp_port"));
    EXPECT_TRUE(hello.value("udp_port").isNull());
}

TEST_F(FleetLinkTest, aRefusedLinkTriesAgainWithABackOffThatDoublesToItsLongest)
{
    // The tokens now differ, so the fleet answers each hello with a refusal and closes the socket.
    fleet.token = "another-token";
    FleetLink& l = link(fleet.url());
    std::vector<int> delays;
    // Read inside the handler, so each entry is the delay as it stands just after that failure:
    // the first attempt fails, 20 is used for the coming wait and 40 is already next.
    QObject::connect(&l, &FleetLink::attemptFailed, [&] { delays.push_back(l.nextRetryMs()); });
    ASSERT_TRUE(waitUntil([&] { return delays.size() >= 6; }));
    // The delay used after each failure is the one before it: 20, 40, 80, 160, 160 ...
    EXPECT_EQ(delays, (std::vector<int>{40, 80, 160, 160, 160, 160}));
    EXPECT_GE(fleet.links, 6);
    EXPECT_EQ(ups, 0);
    // A link that never came up cannot be lost, so refusals count only as failed attempts.
    EXPECT_EQ(losses, 0);
    EXPECT_TRUE(failures.front().contains(QStringLiteral("unknown station or wrong token")));
    // The same failure again and again is logged once.
    EXPECT_EQ(log.filter(QStringLiteral("unknown station or wrong token")).size(), 1);
}

namespace {
// Two ways for a fleet to stay silent: at the TCP level, before the WebSocket exists, or after the
// upgrade, when the hello gets no answer. One deadline has to cover both.
struct SilentCase
{
    const char* name;
    bool upgrades; // the upgrade completes, the welcome never comes
    // GoogleTest finds this by its name and prints the case name in failures instead of the raw
    // bytes of the struct.
    friend void PrintTo(const SilentCase& c, std::ostream* os) { *os << c.name; }
};
class SilentFleets : public FleetLinkTest, public ::testing::WithParamInterface<SilentCase>
{
};
} // namespace

TEST_P(SilentFleets, endTheAttemptAtTheHandshakeDeadlineAndTryAgain)
{
    HangingServer hanging;
    fleet.answer = FakeFleet::Answer::Silent;
    const QUrl url = GetParam().upgrades ? fleet.url() : hanging.url();
    // Each server counts its own connections, so the count comes from the one this case links to.
    auto attempts = [&] { return GetParam().upgrades ? fleet.links : hanging.accepted(); };
    QElapsedTimer sinceStart;
    sinceStart.start();
    link(url);
    ASSERT_TRUE(waitUntil([&] { return failures.size() >= 1; }));
    // Not before the deadline: the timer, not a socket error, ended it.
    EXPECT_GE(sinceStart.elapsed(), quickTiming().handshakeMs);
    EXPECT_TRUE(failures.front().contains(QStringLiteral("no welcome")))
        << qPrintable(failures.front());
    // A second connection shows that the first was given up and the retry timer ran.
    ASSERT_TRUE(waitUntil([&] { return attempts() >= 2; }));
    EXPECT_EQ(ups, 0);
}

// The case names become part of the test names, where GoogleTest accepts only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Handshake, SilentFleets,
                         ::testing::Values(SilentCase{"acceptsTcpNeverUpgrades", false},
                                           SilentCase{"upgradesNeverWelcomes", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FleetLinkTest, pingsThatAreAnsweredKeepTheLinkUp)
{
    // The relay sits between the two only to count bytes, since the fake fleet does not record
    // pings.
    TcpRelay relay(fleet.port());
    FleetLink& l = link(relay.url());
    ASSERT_TRUE(waitUntil([&] { return l.isUp(); }));
    // Taken after the welcome, so the upgrade request and the hello are already counted and only
    // later traffic adds to the difference.
    const qint64 atWelcome = relay.fromStation();
    // Five ping intervals' worth of pings (a ping frame is 6 bytes from a client), all answered.
    ASSERT_TRUE(waitUntil([&] { return relay.fromStation() - atWelcome >= 5 * 6; }));
    EXPECT_TRUE(l.isUp());
    EXPECT_EQ(losses, 0);
    EXPECT_EQ(fleet.links, 1);
}

TEST_F(FleetLinkTest, aFleetThatStopsAnsweringPingsIsLostAtThePongDeadlineAndLinkedAgain)
{
    TcpRelay relay(fleet.port());
    FleetLink& l = link(relay.url());
    ASSERT_TRUE(waitUntil([&] { return l.isUp(); }));
    // Holds only the pair open now. The sockets stay connected, so nothing but the missing pong
    // can tell the link that the fleet is gone.
    relay.hold();
    ASSERT_TRUE(waitUntil([&] { return losses == 1; }));
    EXPECT_FALSE(l.isUp());
    EXPECT_TRUE(failures.back().contains(QStringLiteral("no answer to a ping")))
        << qPrintable(failures.back());
    // The next link through the relay passes again.
    ASSERT_TRUE(waitUntil([&] { return ups == 2; }));
    EXPECT_EQ(losses, 1);
}

TEST_F(FleetLinkTest, aFleetGoneAndBackIsLinkedAgainByItself)
{
    FleetLink& l = upLink();
    // The link keeps the URL it was given, so the fleet has to come back on the same port to be
    // found.
    const quint16 port = fleet.port();
    fleet.close();
    ASSERT_TRUE(waitUntil([&] { return losses == 1; }));
    EXPECT_FALSE(l.isUp());
    // Attempts fail while it is gone; each failure is logged once, not once per attempt.
    ASSERT_TRUE(waitUntil([&] { return failures.size() >= 4; }));
    ASSERT_TRUE(fleet.listen(port));
    ASSERT_TRUE(waitUntil([&] { return l.isUp(); }));
    EXPECT_EQ(ups, 2);
    EXPECT_EQ(losses, 1);
    // Several attempts failed in between, yet the log may hold one such line at most; the two "up"
    // lines are the first link and the one after the return.
    EXPECT_LE(log.filter(QStringLiteral("not up")).size(), 1);
    EXPECT_EQ(log.filter(QStringLiteral("fleet link up")).size(), 2);
}

TEST_F(FleetLinkTest, aLinkThatStayedUpLongEnoughStartsTheBackOffAgain)
{
    LinkTiming timing = quickTiming();
    timing.stableMs = 0; // every link counts as one that stayed up
    fleet.token = "another-token";
    FleetLink& l = link(fleet.url(), timing);
    ASSERT_TRUE(waitUntil([&] { return failures.size() >= 3; }));
    // Three refusals have taken the delay from 20 through 40 and 80 to its longest, so a later
    // small value can only come from a new start.
    ASSERT_EQ(l.nextRetryMs(), 160);
    // The fleet compares tokens when a hello arrives, so the next attempt is welcomed without a
    // new link object.
    fleet.token = kStationToken;
    ASSERT_TRUE(waitUntil([&] { return l.isUp() && fleet.linked(); }));
    fleet.current()->close();
    ASSERT_TRUE(waitUntil([&] { return losses == 1; }));
    // The delay went back to 20 and this loss has already doubled it to 40. Without the new start
    // it would still be 160.
    EXPECT_EQ(l.nextRetryMs(), 2 * timing.firstRetryMs);
}

TEST_F(FleetLinkTest, commandsReachTheTargetAndEachGetsItsOutcome)
{
    upLink();
    // An outcome other than the default shows that the answer comes from the target and is not a
    // fixed "sent".
    target.outcome = kOutcomePortBusy;
    fleet.send(command("c-17", "poll", "007"));
    fleet.send(command("c-18", "message", "12", "Return to base"));
    ASSERT_TRUE(waitUntil([&] { return !fleet.outcomeOf("c-18").isEmpty(); }));
    ASSERT_EQ(target.calls.size(), 2u);
    // The vehicle is sent as a number, not as the text received: "007" becomes 7 in the frame and
    // in the call.
    EXPECT_EQ(target.calls[0].frame, QStringLiteral("7W\r\n"));
    EXPECT_EQ(target.calls[0].kind, QStringLiteral("poll"));
    EXPECT_EQ(target.calls[0].vehicle, QStringLiteral("7"));
    EXPECT_EQ(target.calls[0].desk, QStringLiteral("North"));
    EXPECT_EQ(target.calls[1].frame, QStringLiteral("12mReturn to base\r\n"));
    EXPECT_EQ(fleet.outcomeOf("c-17"), QStringLiteral("port busy"));
    EXPECT_EQ(fleet.outcomeOf("c-18"), QStringLiteral("port busy"));
}

TEST_F(FleetLinkTest, hostileCommandsAreAnsweredWithTheReasonAndNeverReachTheTarget)
{
    upLink();
    // A frame ends at a carriage return and line feed, so h1 would become "12ma" and then "13W", a
    // second command to another vehicle. The rest cover other control characters, text that is too
    // long, a character the link does not take, vehicle numbers that are not plain or in range, a
    // poll with text and a message without any.
    const QList<QJsonObject> hostile{command("h1", "message", "12", QStringLiteral("a\r\n13W")),
                                     command("h2", "message", "12", QString(QChar(0))),
                                     command("h3", "message", "12", QStringLiteral("\x7f")),
                                     command("h4", "message", "12", QStringLiteral("\u0090")),
                                     command("h5", "message", "12", QString(10000, QChar(u'x'))),
                                     command("h6", "message", "12", QStringLiteral("\u20ac")),
                                     command("h7", "poll", "12W"),
                                     command("h8", "poll", " 7"),
                                     command("h9", "poll", "40000"),
                                     command("h10", "poll", "+5"),
                                     command("h11", "poll", ""),
                                     command("h12", "poll", "12", "HI"),
                                     command("h13", "message", "12", "")};
    for (const QJsonObject& m : hostile)
        fleet.send(m);
    // The last one sent is waited for; the count at the end then shows that each command got
    // exactly one outcome.
    ASSERT_TRUE(waitUntil([&] { return !fleet.outcomeOf("h13").isEmpty(); }));
    for (const QJsonObject& m : hostile) {
        const QString id = m.value("id").toString();
        EXPECT_TRUE(fleet.outcomeOf(id).startsWith(QStringLiteral("refused: "))) << qPrintable(id);
    }
    EXPECT_EQ(fleet.outcomeOf("h1"), QStringLiteral("refused: text has a control character"));
    EXPECT_EQ(fleet.outcomeOf("h5"), QStringLiteral("refused: text longer than 160 characters"));
    EXPECT_TRUE(target.calls.empty());
    EXPECT_EQ(fleet.messagesOfType("outcome").size(), hostile.size());
}

TEST_F(FleetLinkTest, atMostSixtyFourCommandsWaitAndTheRestAreRefusedAtOnce)
{
    FleetLink& l = upLink();
    // All of them in one write: they arrive before the link has served any.
    QString burst;
    // Sent on the socket directly, because FakeFleet::send() flushes after each message and would
    // spread the burst.
    for (int i = 0; i < 100; ++i)
        fleet.current()->sendTextMessage(
            QString::fromUtf8(QJsonDocument(command(QStringLiteral("b%1").arg(i), "poll", "12"))
                                  .toJson(QJsonDocument::Compact)));
    fleet.current()->flush();
    ASSERT_TRUE(waitUntil([&] { return fleet.messagesOfType("outcome").size() == 100; }));
    int refused = 0;
    for (int i = 0; i < 100; ++i) {
        const QString outcome = fleet.outcomeOf(QStringLiteral("b%1").arg(i));
        if (outcome == QStringLiteral("refused: too many commands"))
            ++refused;
        else
            EXPECT_EQ(outcome, QStringLiteral("sent"));
    }
    EXPECT_EQ(int(target.calls.size()) + refused, 100);
    // With a limit of 64, the first 64 of the 100 are queued and the other 36 are refused.
    EXPECT_EQ(refused, 100 - FleetLink::kMaxWaitingCommands);
    // The command being served has already left the queue when the target is called, so at most 63
    // are seen waiting.
    EXPECT_LE(target.waitingSeen, FleetLink::kMaxWaitingCommands - 1);
    EXPECT_GE(target.calls.size(), size_t(FleetLink::kMaxWaitingCommands));
    EXPECT_EQ(l.waitingCommands(), 0);
}

TEST_F(FleetLinkTest, aMessageOverSixtyFourKibibytesEndsTheLink)
{
    upLink();
    // The padding alone is as long as the limit, so the JSON around it takes the message over.
    fleet.sendText(QStringLiteral("{\"type\":\"note\",\"pad\":\"%1\"}")
                       .arg(QString(int(FleetLink::kMaxMessageBytes), QChar(u'x'))));
    ASSERT_TRUE(waitUntil([&] { return losses == 1; }));
    // The link is ended but not given up: the station comes back by itself.
    ASSERT_TRUE(waitUntil([&] { return ups == 2; }));
}

TEST_F(FleetLinkTest, unknownMessagesAreIgnoredAndLoggedOnce)
{
    FleetLink& l = upLink();
    fleet.sendText(QStringLiteral("{\"type\":\"weather\"}"));
    fleet.sendText(QStringLiteral("{\"type\":\"tides\"}"));
    fleet.sendText(QStringLiteral("not json"));
    // A valid command after the three odd messages; its outcome shows that they have been read and
    // that the link still works.
    fleet.send(command("after", "poll", "12"));
    ASSERT_TRUE(waitUntil([&] { return !fleet.outcomeOf("after").isEmpty(); }));
    EXPECT_TRUE(l.isUp());
    EXPECT_EQ(log.filter(QStringLiteral("ignored (logged once)")).size(), 1);
    EXPECT_EQ(losses, 0);
}

TEST_F(FleetLinkTest, commandsBeforeTheWelcomeAreNotTaken)
{
    // The fake fleet stays silent so that the test can send the welcome itself, between two
    // commands.
    fleet.answer = FakeFleet::Answer::Silent;
    FleetLink& l = link(fleet.url());
    ASSERT_TRUE(waitUntil([&] { return fleet.linked() && !fleet.received.isEmpty(); }));
    fleet.send(command("early", "poll", "12"));
    fleet.send(QJsonObject{{"type", "welcome"}, {"name", "Harbour"}});
    fleet.send(command("late", "poll", "12"));
    // Messages on one socket arrive in order, so once "late" is answered "early" has been read as
    // well, and its missing outcome means it was dropped and not merely delayed.
    ASSERT_TRUE(waitUntil([&] { return !fleet.outcomeOf("late").isEmpty(); }));
    EXPECT_TRUE(l.isUp());
    EXPECT_TRUE(fleet.outcomeOf("early").isEmpty());
    ASSERT_EQ(target.calls.size(), 1u);
}
