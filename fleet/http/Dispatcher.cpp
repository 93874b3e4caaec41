/*
 * Sends a desk's command to a vehicle through a station's link and answers the HTTP request once
 * the outcome is known. command() checks the request, picks the station, sends, and parks the
 * reply in m_waiting under the command's key; finish() takes it out when the links report an
 * outcome or the timer runs out. seed() and seen() keep the last station and text of each vehicle,
 * to choose a station and to tell a new message from a repeated one. seed() belongs before the
 * first seen(), or old texts are announced as new.
 */
#include "fleet/http/Dispatcher.h"

#include "fleet/core/RadioCommand.h"
#include "fleet/http/StationLinks.h"

#include <QJsonObject>
#include <QRandomGenerator>

namespace fleet {

// A command that was sent and has no outcome yet. m_waiting owns it through a raw pointer:
// finish() deletes it, and the destructor deletes those left over.
struct Dispatcher::Waiting
{
    Waiting(CommandRecord r, DashboardServer::Reply answer)
        : record(std::move(r)), reply(std::move(answer))
    {
    }
    CommandRecord record;
    DashboardServer::Reply reply;
    QTimer timer;
};

Dispatcher::Dispatcher(DashboardServer& server, StationLinks& links, CommandSink sink,
                       int answerMs, QObject* parent)
    : QObject(parent), m_server(server), m_links(links), m_sink(std::move(sink)),
      m_answerMs(answerMs)
{
    // Keys unique across restarts: a random prefix for this run, and a counter.
    m_keyPrefix = "c-" + QByteArray::number(QRandomGenerator::system()->generate64(), 36) + '-';
    m_server.addDeferredWriteRoute(
        "POST", "/api/vehicles/", DeskRight::Dispatch,
        [this](const DashboardServer::WriteRequest& request, DashboardServer::Reply reply) {
            command(request, std::move(reply));
        });
    // The key alone finds the command, so the station's name is not looked at.
    connect(&m_links, &StationLinks::outcome, this,
            [this](const QString&, const QString& id, const QString& outcome) {
                finish(id, outcome);
            });
}

Dispatcher::~Dispatcher()
{
    qDeleteAll(m_waiting);
}

void Dispatcher::seed(const QList<Position>& latest)
{
    for (const Position& p : latest) {
        m_stations.insert(p.vehicle, p.station);
        m_texts.insert(p.vehicle, textKey(p.text));
    }
}

void Dispatcher::seen(const QList<Position>& positions)
{
    for (const Position& p : positions) {
        // Done before the arrival check, so a report without its time still updates which station
        // hears the vehicle.
        m_stations.insert(p.vehicle, p.station);
        // The store's rule for a message: a report with its time whose text is new.
        if (!p.arrival)
            continue;
        const size_t key = textKey(p.text);
        // A vehicle not seen before counts as having an empty text, so a first report without text
        // is no change.
        if (m_texts.value(p.vehicle, textKey(QString())) == key)
            continue;
        // Remembered before the empty text is skipped: for "A", "", "A" the second "A" is
        // announced again, while "A", "A" is announced once.
        m_texts.insert(p.vehicle, key);
        if (p.text.isEmpty())
            continue;
        MessageRecord m;
        m.time = p.arrival->toUTC();
        m.vehicle = p.vehicle;
        m.station = p.station;
        m.text = p.text;
        m.positionId = p.id;
        m_server.broadcast(QJsonObject{{QStringLiteral("type"), QStringLiteral("message")},
                                       {QStringLiteral("message"), messageJson(m)}});
    }
}

// A command that was sent goes out twice, as waiting and then with its outcome; one decided in
// command() goes out once.
void Dispatcher::publish(const CommandRecord& command)
{
    m_server.broadcast(QJsonObject{{QStringLiteral("type"), QStringLiteral("command")},
                                   {QStringLiteral("command"), commandJson(command)}});
}

void Dispatcher::command(const DashboardServer::WriteRequest& request,
                         DashboardServer::Reply reply)
{
    // "{n}/poll" or "{n}/message"
    const qsizetype slash = request.rest.lastIndexOf(QLatin1Char('/'));
    // For "12/poll" the slash is at 2: mid(3) gives the kind "poll" and left(2) the vehicle "12".
    // Without a slash there is no kind, hence 404.
    const std::optional<CommandKind> kind =
        slash < 0 ? std::nullopt : commandKindFromName(request.rest.mid(slash + 1));
    if (!kind) {
        reply(DashboardServer::textAnswer(404, QStringLiteral("Not Found")));
        return;
    }
    QString why;
    const std::optional<int> vehicle = checkedVehicle(request.rest.left(slash), &why);
    if (!vehicle) {
        reply(DashboardServer::jsonAnswer(
            400, QJsonObject{{QStringLiteral("error"), QStringLiteral("refused: ") + why}}));
        return;
    }
    if (!request.body.isObject() && !request.body.isNull()) {
        reply(DashboardServer::jsonAnswer(
            400, QJsonObject{{QStringLiteral("error"),
                              QStringLiteral("refused: the body is a JSON object")}}));
        return;
    }
    // A null body, which is what an empty one becomes, turns into an empty object here, so text
    // and station are then empty strings.
    const QJsonObject body = request.body.toObject();
    const QJsonValue textValue = body.value(QStringLiteral("text"));
    const QJsonValue stationValue = body.value(QStringLiteral("station"));
    if ((!textValue.isUndefined() && !textValue.isNull() && !textValue.isString()) ||
        (!stationValue.isUndefined() && !stationValue.isNull() && !stationValue.isString())) {
        reply(DashboardServer::jsonAnswer(
            400, QJsonObject{{QStringLiteral("error"),
                              QStringLiteral("refused: text and station are strings")}}));
        return;
    }

    CommandRecord record;
    // Requests refused above this point get no key and leave no record; from here on each one is
    // logged and broadcast.
    record.key = QString::fromLatin1(m_keyPrefix + QByteArray::number(++m_next));
    record.time = QDateTime::currentDateTimeUtc();
    record.desk = request.desk;
    record.vehicle = *vehicle;
    record.kind = commandKindName(*kind);
    record.text = textValue.toString();
    record.outcome = kOutcomeWaiting;

    // Decided here, before anything is sent: logged with its outcome, answered with it.
    auto decided = [&](int status, const QString& outcome) {
        record.text = record.text.left(kMaxLoggedText);
        record.outcome = outcome;
        record.outcomeTime = QDateTime::currentDateTimeUtc();
        if (m_sink.added)
            m_sink.added(record);
        publish(record);
        reply(DashboardServer::jsonAnswer(
            status, QJsonObject{{QStringLiteral("error"), outcome},
                                {QStringLiteral("command"), commandJson(record)}}));
    };

    const QString refusal = textRefusal(*kind, record.text);
    if (!refusal.isEmpty()) {
        decided(400, QStringLiteral("refused: ") + refusal);
        return;
    }
    const QString named = stationValue.toString();
    if (!named.isEmpty()) {
        // A station named by the request is used or refused; there is no fallback to another one.
        // Its name is cut to 64 characters because it comes from the client and goes into the log.
        if (!m_links.isLinked(named)) {
            record.station = named.left(64);
            decided(409, QStringLiteral("unreachable: station %1 is not linked").arg(record.station));
            return;
        }
        record.station = named;
    } else {
        record.station = m_links.stationFor(m_stations.value(*vehicle));
        if (record.station.isEmpty()) {
            decided(409, QStringLiteral("unreachable: no station hears vehicle %1").arg(*vehicle));
            return;
        }
    }
    LinkCommand sent{record.key, record.kind, QString::number(*vehicle), record.text,
                     record.desk};
    // Sent before it is logged as waiting: a failed send goes through decided(), which adds the
    // record itself, so each command is added once.
    if (!m_links.send(record.station, sent, &why)) {
        decided(503, QStringLiteral("unreachable: ") + why);
        return;
    }
    if (m_sink.added)
        m_sink.added(record);
    publish(record);
    auto* waiting = new Waiting(record, std::move(reply));
    m_waiting.insert(record.key, waiting);
    waiting->timer.setSingleShot(true);
    // The key is captured by value, since the local record is gone when the timer fires. forget()
    // comes before finish(), which deletes the entry that holds the station's name.
    connect(&waiting->timer, &QTimer::timeout, this, [this, key = record.key] {
        auto it = m_waiting.find(key);
        if (it == m_waiting.end())
            return;
        m_links.forget((*it)->record.station, key);
        finish(key, QStringLiteral("unanswered"));
    });
    waiting->timer.start(m_answerMs);
}

void Dispatcher::finish(const QString& key, const QString& outcome)
{
    // take() removes the entry first, so a second outcome for the same key, or one after the
    // timeout, finds nothing and is ignored.
    Waiting* waiting = m_waiting.take(key);
    if (!waiting)
        return;
    CommandRecord& record = waiting->record;
    record.outcome = outcome;
    record.outcomeTime = QDateTime::currentDateTimeUtc();
    if (m_sink.answered)
        m_sink.answered(key, outcome, *record.outcomeTime);
    publish(record);
    // Other outcomes answer 200, even if the station reports a failure: the status tells whether
    // an answer came back, the record's outcome tells what it was.
    int status = 200;
    QJsonObject body{{QStringLiteral("command"), commandJson(record)}};
    if (outcome == QLatin1String("unanswered")) {
        status = 504;
        body.insert(QStringLiteral("error"),
                    QStringLiteral("no answer from station %1").arg(record.station));
    } else if (outcome == QLatin1String("link lost")) {
        status = 502;
        body.insert(QStringLiteral("error"),
                    QStringLiteral("the link of station %1 was lost").arg(record.station));
    }
    waiting->reply(DashboardServer::jsonAnswer(status, body));
    delete waiting;
}

} // namespace fleet
