// Dispatch over real sockets on loopback: the dashboard server with its station links and the
// dispatcher, a test station on a real WebSocket speaking the link's protocol, desks posting
// commands over HTTP, and a live page seeing what happens.
#include "fleet/http/DashboardServer.h"
#include "fleet/http/Dispatcher.h"
#include "fleet/http/StationLinks.h"

#include "tests/fleet/http/TestStation.h"

#include <QJsonArray>
#include <QNetworkRequest>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace fleet;

namespace {

// Answers the server's queries from two in-memory lists that the tests can write and inspect
// directly. Vehicles and positions stay empty because the tests feed positions to the dispatcher,
// not to the backend. Of a query's conditions only the vehicle is applied, and the error string is
// left untouched, so a lookup here cannot fail.
class EmptyBackend final : public DashboardBackend
{
public:
    QJsonArray vehicles() override { return {}; }
    QList<Position> positions(const PositionQuery&, QString*) override { return {}; }
    // Holds nothing about stations, so the station_links and stations_linked values that the first
    // test reads from /api/health have to be added outside the backend.
    QJsonObject health() override { return {{QStringLiteral("status"), QStringLiteral("ok")}}; }
    QList<CommandRecord> commands(const LogQuery& q, QString*) override
    {
        QList<CommandRecord> out;
        // With no vehicle in the query everything logged comes back, as the audit trail needs;
        // with one, its own records only, as a conversation needs. Records keep the order in which
        // they were logged.
        for (const CommandRecord& c : logged)
            if (!q.vehicle || c.vehicle == *q.vehicle)
                out.append(c);
        return out;
    }
    QList<MessageRecord> messages(const LogQuery& q, QString*) override
    {
        QList<MessageRecord> out;
        for (const MessageRecord& m : texts)
            if (!q.vehicle || m.vehicle == *q.vehicle)
                out.append(m);
        return out;
    }
    QList<CommandRecord> logged; // what the sink wrote, outcomes applied
    QList<MessageRecord> texts;
};

// One HTTP answer taken apart. The body is filled only when the payload is a JSON object; for an
// array it stays empty, and the test has to parse raw itself.
struct Reply
{
    // Stays 0 when no complete header block arrived, so a timeout or a dropped connection cannot
    // pass for a real status.
    int status = 0;
    QJsonObject body;
    QByteArray raw;
};

// Builds a position as if it had arrived just now. The station string is what the dispatcher
// resolves to a link: the tests pass a station's name, an address with port, or a folder.
Position heard(int vehicle, const QString& station, const QString& text = {})
{
    Position p;
    p.vehicle = vehicle;
    p.station = station;
    p.text = text;
    p.arrival = QDateTime::currentDateTimeUtc();
    // Taken from the UTC arrival rather than from the local date, so that day and arrival agree
    // near midnight too.
    p.day = p.arrival->date();
    return p;
}

// Runs a real server, its station links and a dispatcher in the test's own thread. Nothing moves
// unless the event loop runs, which is why the helpers and tests wait through TestStation::wait
// instead of blocking on a socket.
class DispatchTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        options.pageRoot = m_dir.path();
        // Port 0 lets the system choose a free port, so parallel runs do not collide. The real
        // number is known only after start().
        options.port = 0;
        // One desk for each right: posts use North's token by default, and reads use Lobby's,
        // which also shows that a view desk may read the log and the conversation.
        options.desks = {{QStringLiteral("North"), DeskRight::Dispatch, "n0rth"},
                         {QStringLiteral("Lobby"), DeskRight::View, "l0bby"}};
        // Short, so that the test of a station that says no hello ends quickly. A test that opens
        // a link without a hello has this long before the link is closed.
        limits.helloMs = 300;
        server = std::make_unique<DashboardServer>(backend, options);
        links = std::make_unique<StationLinks>(
            QHash<QString, QByteArray>{{QStringLiteral("Harbour"), "h4rb0ur"},
                                       {QStringLiteral("Quay"), "qu4y"}},
            limits);
        server->setStationLinks(links.get());
        CommandSink sink;
        // The sink plays the part of the stored log: a command is appended when it is added, and
        // its outcome is filled in later by key. Both callbacks write into the fixture's backend,
        // so what the API reads back is what the dispatcher reported.
        sink.added = [this](const CommandRecord& c) { backend.logged.append(c); };
        sink.answered = [this](const QString& key, const QString& outcome, const QDateTime& t) {
            for (CommandRecord& c : backend.logged)
                if (c.key == key) {
                    c.outcome = outcome;
                    c.outcomeTime = t;
                }
        };
        // The last argument is how long a command waits for its station's answer. It is far below
        // the 5000 ms that request() allows, so a silent station shows up as the server's 504 and
        // not as a timeout of the test.
        dispatcher = std::make_unique<Dispatcher>(*server, *links, std::move(sink), 400);
        QString error;
        ASSERT_TRUE(server->start(&error)) << error.toStdString();
        // Must follow start(), which settles the port. This value serves as Host header, as part
        // of the page's own Origin and in the WebSocket addresses, so they agree.
        host = "127.0.0.1:" + QByteArray::number(server->port());
    }

    QString stationUrl() const { return QStringLiteral("ws://%1/api/station").arg(QString::fromLatin1(host)); }

    // Sends one request and reads its answer, running the event loop meanwhile.
    Reply request(const QByteArray& bytes, int timeoutMs = 5000)
    {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, server->port());
        EXPECT_TRUE(TestStation::wait([&] { return socket.state() == QAbstractSocket::ConnectedState; }));
        socket.write(bytes);
        QByteArray raw;
        EXPECT_TRUE(TestStation::wait(
            [&] {
                // Bytes are collected on each pass, because an answer may come in several pieces.
                // The read after the wait picks up what arrived together with the close.
                raw += socket.readAll();
                return socket.state() == QAbstractSocket::UnconnectedState;
            },
            timeoutMs));
        raw += socket.readAll();
        Reply r;
        r.raw = raw;
        const qsizetype end = raw.indexOf("\r\n\r\n");
        if (end > 0) {
            // The status code sits at a fixed place: "HTTP/1.1 " takes 9 characters, so in
            // "HTTP/1.1 409 ..." characters 9 to 11 are "409".
            r.status = raw.mid(9, 3).toInt();
            r.body = QJsonDocument::fromJson(raw.mid(end + 4)).object();
        }
        return r;
    }

    // Sends what the dashboard's own page would send: its own Origin, JSON and a bearer token. A
    // test that needs a foreign Origin, a cookie or another content type writes its request by
    // hand.
    Reply post(const QByteArray& target, const QJsonObject& body, const QByteArray& token = "n0rth")
    {
        const QByteArray json = QJsonDocument(body).toJson(QJsonDocument::Compact);
        return request("POST " + target + " HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" +
                       host + "\r\nContent-Type: application/json\r\nAuthorization: Bearer " +
                       token + "\r\nContent-Length: " + QByteArray::number(json.size()) +
                       "\r\n\r\n" + json);
    }

    Reply get(const QByteArray& target)
    {
        return request("GET " + target + " HTTP/1.1\r\nHost: " + host +
                       "\r\nAuthorization: Bearer l0bby\r\n\r\n");
    }

    // Members are destroyed in reverse order, so the dispatcher goes before the links and the
    // server it refers to, and before the backend its sink writes into. Keep the backend above the
    // dispatcher.
    EmptyBackend backend;
    DashboardOptions options;
    // Kept as a member so that a test can change one limit and build new links from it while the
    // others stay as SetUp left them.
    StationLinkLimits limits;
    std::unique_ptr<DashboardServer> server;
    std::unique_ptr<StationLinks> links;
    std::unique_ptr<Dispatcher> dispatcher;
    QByteArray host;

private:
    QTemporaryDir m_dir;
};

} // namespace

// The hello decides: the same refusal for an unknown name and a wrong token, a link closed when
// no hello comes, and a browser page never links.
TEST_F(DispatchTest, aStationLinksOnlyWithItsNameAndTokenAndNeverFromAPage)
{
    // Each row spoils one thing: the case of a letter, whose token it is, the name, a trailing
    // newline, or the token's presence. The newline row fails if tokens are trimmed before they
    // are compared, the first if case is ignored.
    const struct
    {
        const char* what;
        QString name;
        QString token;
    } refused[] = {
        {"a wrong token", QStringLiteral("Harbour"), QStringLiteral("h4rb0uR")},
        {"the token of another station", QStringLiteral("Harbour"), QStringLiteral("qu4y")},
        {"an unknown name", QStringLiteral("Pier"), QStringLiteral("h4rb0ur")},
        {"a token with a newline", QStringLiteral("Harbour"), QStringLiteral("h4rb0ur\n")},
        {"an empty token", QStringLiteral("Harbour"), QString()},
    };
    for (const auto& c : refused) {
        TestStation station;
        ASSERT_TRUE(station.open(stationUrl())) << c.what;
        station.hello(c.name, c.token);
        // Waiting for the close first means the refusal has already been received, so it can be
        // checked as the last message before the close code is.
        ASSERT_TRUE(TestStation::wait([&] { return station.closed; })) << c.what;
        EXPECT_FALSE(station.welcomed) << c.what;
        ASSERT_FALSE(station.received.isEmpty()) << c.what;
        EXPECT_EQ(station.received.last(),
                  (QJsonObject{{"type", "refused"}, {"reason", "unknown station or wrong token"}}))
            << c.what;
        EXPECT_EQ(int(station.socket.closeCode()), 4401) << c.what;
    }
    EXPECT_TRUE(links->linkedNames().isEmpty());

    // The upgrade itself succeeds without a name or token; they are asked for only in the hello.
    // That is why open() is expected to work here and the link to end afterwards.
    TestStation silent;
    ASSERT_TRUE(silent.open(stationUrl()));
    EXPECT_TRUE(TestStation::wait([&] { return silent.closed; })); // no hello within 300 ms

    // A page (any Origin, our own too) is refused before any WebSocket exists.
    for (const QString& origin : {QStringLiteral("http://evil.example"), QStringLiteral("http://") + QString::fromLatin1(host)}) {
        // The constructor's argument becomes the Origin header, the mark by which a browser page
        // is told from a station, which sends none.
        QWebSocket page(origin);
        page.open(QUrl(stationUrl()));
        EXPECT_TRUE(TestStation::wait([&] { return page.state() == QAbstractSocket::UnconnectedState; }));
        EXPECT_EQ(links->openLinks(), 0) << origin.toStdString();
    }
    // The same upgrade written by hand, because QWebSocket shows a failed handshake only as a
    // disconnect. Here the plain HTTP status can be read.
    const Reply raw = request("GET /api/station HTTP/1.1\r\nHost: " + host +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nOrigin: http://" +
                              host + "\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: "
                                     "dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
    EXPECT_EQ(raw.status, 403);

    TestStation good;
    ASSERT_TRUE(good.link(stationUrl(), QStringLiteral("Harbour"), QStringLiteral("h4rb0ur")));
    EXPECT_EQ(good.received.last(), (QJsonObject{{"type", "welcome"}, {"name", "Harbour"}}));
    EXPECT_EQ(links->linkedNames(), QStringList{QStringLiteral("Harbour")});
    const QJsonObject health =
        QJsonDocument::fromJson(get("/api/health").raw.split('\n').last()).object();
    EXPECT_EQ(health["station_links"].toInt(), 1);
    EXPECT_EQ(health["stations_linked"].toArray(), QJsonArray{"Harbour"});
    // Unknown types are ignored; the link stays.
    good.send({{"type", "weather"}, {"wind", 7}});
    // The condition cannot hold, so this just runs the event loop for 50 ms. Without it the
    // message might still be unread, and the check that the link is open would prove nothing.
    TestStation::wait([] { return false; }, 50);
    EXPECT_FALSE(good.closed);
}

// A poll from a dispatch desk reaches the station that last heard the vehicle, as the protocol's
// command; the desk's answer is the station's outcome; the log and every live page see both.
TEST_F(DispatchTest, aCommandGoesToTheStationThatHeardTheVehicleAndItsOutcomeComesBack)
{
    QWebSocket page(QStringLiteral("http://") + QString::fromLatin1(host));
    // The live socket needs a desk's token as well as its Origin, so it is opened with a request
    // that carries the header. A view desk is enough to watch.
    QNetworkRequest live(QUrl(QStringLiteral("ws://%1/api/live").arg(QString::fromLatin1(host))));
    live.setRawHeader("Authorization", "Bearer l0bby");
    QList<QJsonObject> pushed;
    QObject::connect(&page, &QWebSocket::textMessageReceived, [&](const QString& m) {
        pushed.append(QJsonDocument::fromJson(m.toUtf8()).object());
    });
    page.open(live);
    // The page must be registered before the first command. Pushes go to pages connected at that
    // moment, and the exact count at the end would otherwise fall short.
    ASSERT_TRUE(TestStation::wait([&] { return server->livePages() == 1; }));

    TestStation harbour, quay;
    // The station states its UDP port and its folder in the hello, and positions are matched
    // against both. The trailing slash is deliberate: vehicle 13 is heard at "/srv/harbour" and
    // still has to match.
    ASSERT_TRUE(harbour.link(stationUrl(), QStringLiteral("Harbour"), QStringLiteral("h4rb0ur"),
                             40123, QStringLiteral("/srv/harbour/")));
    ASSERT_TRUE(quay.link(stationUrl(), QStringLiteral("Quay"), QStringLiteral("qu4y")));
    // What this function returns is sent back as the outcome; an empty optional means that no
    // answer is sent. Any text counts as an answer, also one that says the command could not go
    // out.
    quay.answer = [](const QJsonObject&) { return std::optional<QString>(QStringLiteral("port closed")); };
    // Vehicle 12 was heard by Harbour's redirect socket, 13 in its followed folder, 14 by an
    // address [Stations] names Quay, 15 by a station with no link.
    dispatcher->seen({heard(12, QStringLiteral("127.0.0.1:40123")), heard(13, QStringLiteral("/srv/harbour")),
                      heard(14, QStringLiteral("Quay")), heard(15, QStringLiteral("10.0.0.9:40000"))});

    // The leading zeros test that the path is read as a number: "012" becomes vehicle 12, and the
    // station is sent "12".
    const Reply polled = post("/api/vehicles/012/poll", {});
    ASSERT_EQ(polled.status, 200) << polled.raw.constData();
    ASSERT_EQ(harbour.commands.size(), 1);
    const QJsonObject sent = harbour.commands[0];
    // QJsonObject returns its keys sorted, so this compares the complete set of fields. A field
    // added to or dropped from the protocol fails here.
    EXPECT_EQ(sent.keys(), (QStringList{"desk", "id", "kind", "text", "type", "vehicle"}));
    EXPECT_EQ(sent["kind"].toString(), QStringLiteral("poll"));
    EXPECT_EQ(sent["vehicle"].toString(), QStringLiteral("12")); // plain digits, as a string
    EXPECT_EQ(sent["text"].toString(), QString());
    EXPECT_EQ(sent["desk"].toString(), QStringLiteral("North"));
    const QString id = sent["id"].toString();
    EXPECT_TRUE(id.size() <= 64 && !id.isEmpty());
    const QJsonObject command = polled.body["command"].toObject();
    EXPECT_EQ(command["outcome"].toString(), QStringLiteral("sent"));
    EXPECT_EQ(command["station"].toString(), QStringLiteral("Harbour"));
    EXPECT_EQ(command["id"].toString(), id);
    EXPECT_FALSE(command["outcome_time"].isNull());

    const Reply messaged = post("/api/vehicles/13/message", {{"text", "Return to base"}});
    EXPECT_EQ(messaged.status, 200);
    ASSERT_EQ(harbour.commands.size(), 2);
    EXPECT_EQ(harbour.commands[1]["text"].toString(), QStringLiteral("Return to base"));
    EXPECT_EQ(harbour.commands[1]["vehicle"].toString(), QStringLiteral("13"));

    const Reply closed = post("/api/vehicles/14/poll", {});
    // The HTTP status says that the station answered; what became of the command is in the
    // outcome. A station's own refusal is therefore still a 200, unlike the 409 given when no link
    // can take the command.
    EXPECT_EQ(closed.status, 200);
    EXPECT_EQ(closed.body["command"].toObject()["outcome"].toString(), QStringLiteral("port closed"));
    EXPECT_EQ(quay.commands.size(), 1);

    // Named: to that station, whoever heard the vehicle.
    const Reply named = post("/api/vehicles/12/poll", {{"station", "Quay"}});
    EXPECT_EQ(named.body["command"].toObject()["station"].toString(), QStringLiteral("Quay"));
    EXPECT_EQ(quay.commands.size(), 2);

    // Nobody to take it: refused with the reason, nothing sent.
    const struct
    {
        QByteArray target;
        QJsonObject body;
        QString error;
    } unreachable[] = {
        {"/api/vehicles/15/poll", {}, QStringLiteral("unreachable: no station hears vehicle 15")},
        {"/api/vehicles/99/poll", {}, QStringLiteral("unreachable: no station hears vehicle 99")},
        {"/api/vehicles/12/poll", {{"station", "Pier"}},
         QStringLiteral("unreachable: station Pier is not linked")},
    };
    for (const auto& c : unreachable) {
        const Reply r = post(c.target, c.body);
        EXPECT_EQ(r.status, 409) << c.target.constData();
        EXPECT_EQ(r.body["error"].toString(), c.error);
    }
    // Harbour took the poll of 12 and the message to 13, Quay the poll of 14 and the one addressed
    // to it. The three refused commands add nothing.
    EXPECT_EQ(harbour.commands.size() + quay.commands.size(), 4);

    // The log holds each, with its outcome; the audit trail and the conversation read it.
    ASSERT_EQ(backend.logged.size(), 7);
    // Entries stand in the order of the posts: 0 is the poll of 12, 1 the message to 13, 2 the
    // poll of 14, 3 the one sent to Quay, and 4 to 6 the unreachable ones. A refusal for want of a
    // link is logged too.
    EXPECT_EQ(backend.logged[0].outcome, QStringLiteral("sent"));
    EXPECT_EQ(backend.logged[0].desk, QStringLiteral("North"));
    EXPECT_EQ(backend.logged[2].outcome, QStringLiteral("port closed"));
    EXPECT_EQ(backend.logged[4].outcome, QStringLiteral("unreachable: no station hears vehicle 15"));
    const Reply trail = get("/api/commands");
    EXPECT_EQ(trail.status, 200);
    const QJsonArray all = QJsonDocument::fromJson(trail.raw.mid(trail.raw.indexOf("\r\n\r\n") + 4)).array();
    EXPECT_EQ(all.size(), 7);
    // Dated a minute ahead so that it sorts after the commands just logged. Vehicle 12 has three
    // of those (the plain poll, the one to Quay and the one to the unlinked Pier), so the
    // conversation holds four items with the message last.
    backend.texts.append(MessageRecord{1, QDateTime::currentDateTimeUtc().addSecs(60), 12,
                                       QStringLiteral("Harbour"), QStringLiteral("On my way"), 5});
    const Reply talk = get("/api/vehicles/12/conversation");
    const QJsonArray items = QJsonDocument::fromJson(talk.raw.mid(talk.raw.indexOf("\r\n\r\n") + 4)).array();
    ASSERT_EQ(items.size(), 4);
    EXPECT_EQ(items[0].toObject()["type"].toString(), QStringLiteral("command"));
    EXPECT_EQ(items[3].toObject()["type"].toString(), QStringLiteral("message"));
    EXPECT_EQ(items[3].toObject()["text"].toString(), QStringLiteral("On my way"));

    // Every page saw each command as it went and as it was answered.
    ASSERT_TRUE(TestStation::wait([&] {
        int commands = 0;
        for (const QJsonObject& m : pushed)
            commands += m["type"] == QJsonValue("command");
        // The four commands that reached a station are pushed twice, as waiting and with their
        // outcome; the three refused ones once, already decided. That makes 8 + 3 = 11. The count
        // starts afresh on each pass because pushes are still arriving.
        return commands == 2 * 4 + 3;
    }));
    QJsonObject firstSent, firstAnswered;
    // The first push with this id fills firstSent and a later one firstAnswered, so the check is
    // on the order of the two states as well as on their values.
    for (const QJsonObject& m : pushed)
        if (m["type"] == QJsonValue("command") && m["command"].toObject()["id"] == QJsonValue(id))
            (firstSent.isEmpty() ? firstSent : firstAnswered) = m["command"].toObject();
    EXPECT_EQ(firstSent["outcome"].toString(), QStringLiteral("waiting"));
    EXPECT_EQ(firstAnswered["outcome"].toString(), QStringLiteral("sent"));
}

// What can go wrong after a command was sent: the station says nothing (504 within the answer
// time; a late answer changes nothing), or the link goes (502).
// A folder followed through a symbolic link still names the station whose working folder it is
// (the station says its folder as the system has it).
TEST_F(DispatchTest, aFolderFollowedThroughASymbolicLinkIsTheStationsOwn)
{
    QTemporaryDir dir;
    // The folder has to exist first: canonicalFilePath() returns an empty string for a missing
    // path. It also resolves links above the temporary folder, giving the form the station would
    // report.
    ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("station")));
    const QString real = QFileInfo(dir.filePath(QStringLiteral("station"))).canonicalFilePath();
    const QString linked = dir.filePath(QStringLiteral("via"));
    ASSERT_TRUE(QFile::link(real, linked));
    TestStation harbour;
    // No UDP port is given, so the folder is the only thing by which the position can be matched
    // to this station.
    ASSERT_TRUE(harbour.link(stationUrl(), QStringLiteral("Harbour"), QStringLiteral("h4rb0ur"),
                             std::nullopt, real));
    dispatcher->seen({heard(21, linked)});
    const Reply polled = post("/api/vehicles/21/poll", {});
    ASSERT_EQ(polled.status, 200) << polled.raw.constData();
    EXPECT_EQ(polled.body["command"].toObject()["station"].toString(), QStringLiteral("Harbour"));
    EXPECT_EQ(harbour.commands.size(), 1);
}

TEST_F(DispatchTest, aSilentStationAndALostLinkEachGetTheirAnswer)
{
    TestStation harbour;
    ASSERT_TRUE(harbour.link(stationUrl(), QStringLiteral("Harbour"), QStringLiteral("h4rb0ur")));
    // Without an answer function the station still records commands but stays quiet, so the
    // dispatcher's 400 ms run out.
    harbour.answer = {};
    dispatcher->seen({heard(12, QStringLiteral("Harbour"))});

    const Reply silent = post("/api/vehicles/12/poll", {});
    EXPECT_EQ(silent.status, 504);
    EXPECT_EQ(silent.body["error"].toString(), QStringLiteral("no answer from station Harbour"));
    ASSERT_EQ(backend.logged.size(), 1);
    EXPECT_EQ(backend.logged[0].outcome, QStringLiteral("unanswered"));
    ASSERT_EQ(harbour.commands.size(), 1);
    // The late answer carries the id of the command that has timed out, so it is a well-formed
    // outcome for a known command. The log must still say "unanswered", which is what the desk was
    // told.
    harbour.send({{"type", "outcome"}, {"id", harbour.commands[0]["id"]}, {"outcome", "sent"}});
    TestStation::wait([] { return false; }, 50);
    EXPECT_EQ(backend.logged[0].outcome, QStringLiteral("unanswered"));

    // The link goes while the command waits.
    harbour.answer = [&](const QJsonObject&) {
        harbour.socket.abort();
        return std::optional<QString>();
    };
    const Reply lost = post("/api/vehicles/12/poll", {});
    EXPECT_EQ(lost.status, 502);
    EXPECT_EQ(backend.logged.last().outcome, QStringLiteral("link lost"));
    // Wait for the name to go before posting again. The vehicle is still remembered as heard by
    // Harbour, but with no link under that name the command is refused with 409 instead of being
    // sent and lost.
    EXPECT_TRUE(TestStation::wait([&] { return links->linkedNames().isEmpty(); }));
    EXPECT_EQ(post("/api/vehicles/12/poll", {}).status, 409);
}

TEST_F(DispatchTest, aLinkTakesAtMostItsWaitingCommands)
{
    links.reset();
    limits.maxWaiting = 2;
    links = std::make_unique<StationLinks>(
        QHash<QString, QByteArray>{{QStringLiteral("Harbour"), "h4rb0ur"}}, limits);
    // The server holds a plain pointer to the links, so it must be given the new object, and the
    // dispatcher, which is bound to it by reference, is built anew as well.
    server->setStationLinks(links.get());
    dispatcher.reset();
    // The longer answer time keeps the first two commands waiting while the third is posted; with
    // SetUp's 400 ms they could expire and make room. The empty sink means this test logs nothing.
    dispatcher = std::make_unique<Dispatcher>(*server, *links, CommandSink{}, 3000);
    TestStation harbour;
    ASSERT_TRUE(harbour.link(stationUrl(), QStringLiteral("Harbour"), QStringLiteral("h4rb0ur")));
    harbour.answer = {};
    dispatcher->seen({heard(12, QStringLiteral("Harbour"))});
    // Two wait on their own connections; the third is refused at once.
    auto raw = [&] {
        return "POST /api/vehicles/12/poll HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" +
               host + "\r\nContent-Type: application/json\r\nAuthorization: Bearer n0rth\r\n"
               "Content-Length: 2\r\n\r\n{}";
    };
    QTcpSocket a, b;
    for (QTcpSocket* s : {&a, &b}) {
        s->connectToHost(QHostAddress::LocalHost, server->port());
        ASSERT_TRUE(TestStation::wait([&] { return s->state() == QAbstractSocket::ConnectedState; }));
        s->write(raw());
    }
    // Both commands must have reached the station before the third is posted; otherwise the link
    // might not yet be full.
    ASSERT_TRUE(TestStation::wait([&] { return harbour.commands.size() == 2; }));
    const Reply third = post("/api/vehicles/12/poll", {});
    EXPECT_EQ(third.status, 503);
    EXPECT_EQ(third.body["error"].toString(), QStringLiteral("unreachable: station Harbour has 2 commands waiting"));
    EXPECT_EQ(harbour.commands.size(), 2);
}

// Outside input that would become bytes on the radio line: each refused with its reason before
// anything is sent; a view desk and a page of another origin send nothing either.
TEST_F(DispatchTest, hostileCommandsAreRefusedWithAReasonAndNothingIsSent)
{
    TestStation harbour;
    ASSERT_TRUE(harbour.link(stationUrl(), QStringLiteral("Harbour"), QStringLiteral("h4rb0ur")));
    // Vehicles 12 and 7 are heard by a linked station, so a command for them could really go out.
    // An id read too loosely, with "12W" cut to 12 or " 7" trimmed to 7, would then reach Harbour
    // and fail the test, not end as unreachable.
    for (int v : {12, 7, -5})
        dispatcher->seen({heard(v, QStringLiteral("Harbour"))});
    const QString vehicleRule =
        QStringLiteral("refused: vehicle must be a whole number from -32768 to 32767");
    // Each row breaks one rule and expects its exact reason. The NUL is built from a QChar because
    // a C string would end there and arrive empty. The C1 character lies within Latin-1, so only
    // the control character rule can stop it. The vehicle rows change the path, where "%20" and
    // "%0D" are decoded before the number is judged: 40000 is all digits but beyond 32767.
    const struct
    {
        const char* what;
        QByteArray target;
        QJsonObject body;
        int status;
        QString error;
    } cases[] = {
        {"CR LF inside the text", "/api/vehicles/12/message", {{"text", "Hi\r\n12W"}}, 400,
         QStringLiteral("refused: text has a control character")},
        {"a NUL", "/api/vehicles/12/message", {{"text", QString(QChar(0)) + QStringLiteral("x")}},
         400, QStringLiteral("refused: text has a control character")},
        {"DEL", "/api/vehicles/12/message", {{"text", "a\x7f"}}, 400,
         QStringLiteral("refused: text has a control character")},
        {"a C1 character", "/api/vehicles/12/message", {{"text", QString(QChar(0x9b))}}, 400,
         QStringLiteral("refused: text has a control character")},
        {"10 kB", "/api/vehicles/12/message", {{"text", QString(10'000, QLatin1Char('a'))}}, 400,
         QStringLiteral("refused: text longer than 160 characters")},
        {"non-Latin-1", "/api/vehicles/12/message", {{"text", QString::fromUtf8("\xd0\x96")}}, 400,
         QStringLiteral("refused: text has a character the radio line cannot carry")},
        {"an empty message", "/api/vehicles/12/message", {{"text", ""}}, 400,
         QStringLiteral("refused: a message needs a text")},
        {"no text", "/api/vehicles/12/message", {}, 400,
         QStringLiteral("refused: a message needs a text")},
        {"a text that is a number", "/api/vehicles/12/message", {{"text", 5}}, 400,
         QStringLiteral("refused: text and station are strings")},
        {"a poll with a text", "/api/vehicles/12/poll", {{"text", "x"}}, 400,
         QStringLiteral("refused: a poll has no text")},
        {"vehicle 12W", "/api/vehicles/12W/poll", {}, 400, vehicleRule},
        {"vehicle \" 7\"", "/api/vehicles/%207/poll", {}, 400, vehicleRule},
        {"vehicle 40000", "/api/vehicles/40000/poll", {}, 400, vehicleRule},
        {"vehicle +7", "/api/vehicles/+7/poll", {}, 400, vehicleRule},
        {"an empty vehicle", "/api/vehicles//poll", {}, 400, vehicleRule},
        {"vehicle 12 and a CR", "/api/vehicles/12%0D/poll", {}, 400, vehicleRule},
    };
    for (const auto& c : cases) {
        const Reply r = post(c.target, c.body);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.raw.constData();
        EXPECT_EQ(r.body["error"].toString(), c.error) << c.what;
    }
    // A view desk is refused by the server before the dispatcher sees it.
    EXPECT_EQ(post("/api/vehicles/12/poll", {}, "l0bby").status, 403);
    // Another origin's page: refused by the guard.
    const Reply foreign = request(
        "POST /api/vehicles/12/poll HTTP/1.1\r\nHost: " + host +
        "\r\nOrigin: http://evil.example\r\nContent-Type: application/json\r\nCookie: "
        "ombrel_fleet_token=n0rth\r\nContent-Length: 2\r\n\r\n{}");
    EXPECT_EQ(foreign.status, 403);
    // A form post needs no preflight request, so a browser sends it from a foreign page without
    // asking first. It has to be refused on arrival.
    const Reply form = request("POST /api/vehicles/12/message HTTP/1.1\r\nHost: " + host +
                               "\r\nOrigin: http://evil.example\r\nContent-Type: "
                               "application/x-www-form-urlencoded\r\nCookie: "
                               "ombrel_fleet_token=n0rth\r\nContent-Length: 6\r\n\r\ntext=x");
    EXPECT_EQ(form.status, 403);
    TestStation::wait([] { return false; }, 50);
    EXPECT_TRUE(harbour.commands.isEmpty());
    // The refused texts are in the log with their reasons; the refused vehicles are not commands.
    EXPECT_EQ(backend.logged.size(), 9);
    for (const CommandRecord& c : backend.logged) {
        EXPECT_TRUE(c.outcome.startsWith(QStringLiteral("refused: "))) << c.outcome.toStdString();
        // The row with 10,000 characters is what tests this: a refused text is logged, but cut to
        // the limit, so oversized input cannot swell the log.
        EXPECT_LE(c.text.size(), Dispatcher::kMaxLoggedText);
    }
}

// A second link with the same name takes over once it is welcomed; the first is told why.
TEST_F(DispatchTest, aSecondLinkOfAStationReplacesTheFirstOnceWelcomed)
{
    TestStation first;
    ASSERT_TRUE(first.link(stationUrl(), QStringLiteral("Harbour"), QStringLiteral("h4rb0ur")));
    // Opened and greeted in two steps, since link() is for a station that expects to be welcomed.
    TestStation impostor;
    ASSERT_TRUE(impostor.open(stationUrl()));
    impostor.hello(QStringLiteral("Harbour"), QStringLiteral("wrong"));
    ASSERT_TRUE(TestStation::wait([&] { return impostor.closed; }));
    EXPECT_FALSE(first.closed); // a refused hello replaces nothing

    TestStation second;
    ASSERT_TRUE(second.link(stationUrl(), QStringLiteral("Harbour"), QStringLiteral("h4rb0ur")));
    // The first link is closed from the server's side, so its end arrives as an event of its own
    // and has to be waited for after the second is welcomed.
    ASSERT_TRUE(TestStation::wait([&] { return first.closed; }));
    EXPECT_EQ(int(first.socket.closeCode()), 4409);
    EXPECT_EQ(first.socket.closeReason(), QStringLiteral("replaced"));
    // The position names the station, not a particular connection, so the poll must go to
    // whichever link holds the name now.
    dispatcher->seen({heard(12, QStringLiteral("Harbour"))});
    EXPECT_EQ(post("/api/vehicles/12/poll", {}).status, 200);
    EXPECT_EQ(second.commands.size(), 1);
    EXPECT_TRUE(first.commands.isEmpty());
}

// A message over 64 KiB from a station ends its link.
TEST_F(DispatchTest, aMessageOverTheLimitEndsTheLink)
{
    TestStation harbour;
    ASSERT_TRUE(harbour.link(stationUrl(), QStringLiteral("Harbour"), QStringLiteral("h4rb0ur")));
    // The id alone has 70 * 1024 = 71,680 characters, above the limit of 65,536 bytes. The message
    // is otherwise a well-formed outcome, so its size is what ends the link.
    harbour.send({{"type", "outcome"}, {"id", QString(70 * 1024, QLatin1Char('x'))}, {"outcome", "sent"}});
    EXPECT_TRUE(TestStation::wait([&] { return harbour.closed; }));
    EXPECT_TRUE(TestStation::wait([&] { return links->linkedNames().isEmpty(); }));
}

// New texts of vehicles reach the pages as messages of their own; a text repeated is not new.
TEST_F(DispatchTest, aNewVehicleTextReachesThePagesOnce)
{
    QWebSocket page(QStringLiteral("http://") + QString::fromLatin1(host));
    QNetworkRequest live(QUrl(QStringLiteral("ws://%1/api/live").arg(QString::fromLatin1(host))));
    live.setRawHeader("Authorization", "Bearer l0bby");
    QList<QJsonObject> pushed;
    QObject::connect(&page, &QWebSocket::textMessageReceived, [&](const QString& m) {
        const QJsonObject o = QJsonDocument::fromJson(m.toUtf8()).object();
        // Positions or other pushes may come over the same socket; only those of type "message"
        // are counted.
        if (o["type"] == QJsonValue("message"))
            pushed.append(o["message"].toObject());
    });
    page.open(live);
    ASSERT_TRUE(TestStation::wait([&] { return server->livePages() == 1; }));
    // seed() sets the last known text of a vehicle without announcing it. After that, the first
    // "Idle" is a repeat, "On my way" is new, its second copy is a repeat again, and the empty
    // text of 13 is no message: one push in all.
    dispatcher->seed({heard(12, QStringLiteral("Harbour"), QStringLiteral("Idle"))});
    dispatcher->seen({heard(12, QStringLiteral("Harbour"), QStringLiteral("Idle")),
                      heard(12, QStringLiteral("Harbour"), QStringLiteral("On my way")),
                      heard(12, QStringLiteral("Harbour"), QStringLiteral("On my way")),
                      heard(13, QStringLiteral("Harbour"), QString())});
    ASSERT_TRUE(TestStation::wait([&] { return pushed.size() == 1; }));
    // The wait above ends at the first push. This pause gives a wrong second one time to arrive
    // before the count is checked again.
    TestStation::wait([] { return false; }, 50);
    EXPECT_EQ(pushed.size(), 1);
    EXPECT_EQ(pushed[0]["text"].toString(), QStringLiteral("On my way"));
    EXPECT_EQ(pushed[0]["vehicle"].toInt(), 12);
}

namespace {

// A masked text frame, as a client sends it.
QByteArray textFrame(const QByteArray& payload)
{
    QByteArray frame;
    frame += char(0x81);
    // Lengths up to 125 fit in the second byte, beside the mask bit 0x80. From 126 on that byte
    // holds the marker 126 and the length follows with its high byte first: 200 becomes 0 and 200,
    // and 300 becomes 1 and 44.
    if (payload.size() < 126) {
        frame += char(0x80 | payload.size());
    } else {
        frame += char(0x80 | 126);
        frame += char(payload.size() >> 8);
        frame += char(payload.size() & 0xff);
    }
    const char mask[4] = {0x11, 0x22, 0x33, 0x44};
    frame += QByteArray(mask, 4);
    // Each byte is XORed with the mask byte at its position modulo 4, and the receiver undoes it
    // the same way. A client has to mask its frames, so any fixed mask will do here but none at
    // all would not.
    for (qsizetype i = 0; i < payload.size(); ++i)
        frame += char(payload[i] ^ mask[i % 4]);
    return frame;
}

} // namespace

// A station that says hello and then nothing, not even a pong to the fleet's pings, is dropped
// once it has been silent too long; beyond the cap of links an upgrade is refused.
TEST_F(DispatchTest, aSilentLinkIsDroppedAndLinksAreCapped)
{
    links.reset();
    // Pings go out every 100 ms, so several remain unanswered before the 400 ms of silence are
    // over. The silence limit has to stay well above the ping interval, or a station that does
    // answer could be dropped as well.
    limits.silentMs = 400;
    limits.pingMs = 100;
    limits.maxLinks = 2;
    links = std::make_unique<StationLinks>(
        QHash<QString, QByteArray>{{QStringLiteral("Harbour"), "h4rb0ur"}}, limits);
    server->setStationLinks(links.get());
    dispatcher.reset();
    dispatcher = std::make_unique<Dispatcher>(*server, *links, CommandSink{}, 3000);

    // A bare socket is used because QWebSocket answers pings by itself and would keep the link
    // alive. The request carries no Origin, as with a real station.
    QTcpSocket mute;
    mute.connectToHost(QHostAddress::LocalHost, server->port());
    ASSERT_TRUE(TestStation::wait([&] { return mute.state() == QAbstractSocket::ConnectedState; }));
    mute.write("GET /api/station HTTP/1.1\r\nHost: " + host +
               "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
               "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    // Collects what the server sends through all the stages below. Frames from a server are not
    // masked, so the word "welcome" can be found directly in the bytes.
    QByteArray got;
    ASSERT_TRUE(TestStation::wait([&] {
        got += mute.readAll();
        return got.contains("\r\n\r\n");
    }));
    ASSERT_TRUE(got.startsWith("HTTP/1.1 101")) << got.constData();
    mute.write(textFrame(R"({"type":"hello","version":1,"name":"Harbour","token":"h4rb0ur",)"
                         R"("udp_port":null,"folder":null})"));
    ASSERT_TRUE(TestStation::wait([&] {
        got += mute.readAll();
        return got.contains("welcome");
    }));
    EXPECT_EQ(links->linkedNames(), QStringList{QStringLiteral("Harbour")});

    // One more link fits (not yet welcomed), a third is refused at the upgrade.
    TestStation second;
    // A link counts towards the cap from its upgrade on, before any hello. It has only 300 ms to
    // say one, so the third attempt and the count must follow without a pause.
    ASSERT_TRUE(second.open(stationUrl()));
    TestStation third;
    EXPECT_FALSE(third.open(stationUrl()));
    EXPECT_EQ(links->openLinks(), 2);
    second.socket.abort();

    // It reads our pings and never answers them: dropped after 400 ms of silence.
    ASSERT_TRUE(TestStation::wait([&] {
        got += mute.readAll();
        return links->linkedNames().isEmpty();
    }));
    EXPECT_TRUE(TestStation::wait([&] { return mute.state() == QAbstractSocket::UnconnectedState; }));
}
