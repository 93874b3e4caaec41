#pragma once
// Dispatch from the dashboard: POST /api/vehicles/{n}/poll and POST /api/vehicles/{n}/message
// ({"text": ..., "station": ...}, the station optional) on a dispatch desk.
//
// A command is checked first (RadioCommand.h: the vehicle, the text), then routed: to the station
// named, or else to the linked station that last heard the vehicle. Refused with a reason before
// anything is sent: 400 for what the checks refuse, 409 when no linked station can reach the
// vehicle, 503 when the station's link has too many commands waiting. Otherwise the answer waits
// for the station's outcome, at most answerMs (then 504 "no answer from station X", the command
// logged as unanswered); a link lost meanwhile is 502.
//
// Every command goes into the log (CommandSink: in the store, `commands`), outcome "waiting" and
// then its outcome, and every change of it reaches the live pages as {"type": "command",
// "command": {...}}. New vehicle texts reach them as {"type": "message", "message": {...}}.

#include "fleet/core/DispatchLog.h"
#include "fleet/core/Position.h"
#include "fleet/http/DashboardServer.h"

#include <QHash>
#include <QObject>
#include <QTimer>

#include <functional>
#include <memory>

namespace fleet {

class StationLinks;

struct CommandSink
{
    std::function<void(const CommandRecord& command)> added;
    std::function<void(const QString& key, const QString& outcome, const QDateTime& time)> answered;
};

class Dispatcher : public QObject
{
    Q_OBJECT
public:
    static constexpr qsizetype kMaxLoggedText = 1024; // of a refused text, what the log keeps

    Dispatcher(DashboardServer& server, StationLinks& links, CommandSink sink,
               int answerMs = 5000, QObject* parent = nullptr);
    ~Dispatcher() override;

    // Each vehicle's last station and text, as the store holds them at the start.
    void seed(const QList<Position>& latest);
    // New positions as the store took them: their stations, and texts that changed.
    void seen(const QList<Position>& positions);

    int waiting() const { return int(m_waiting.size()); }

private:
    struct Waiting;
    void command(const DashboardServer::WriteRequest& request, DashboardServer::Reply reply);
    void finish(const QString& key, const QString& outcome);
    void publish(const CommandRecord& command);

    DashboardServer& m_server;
    StationLinks& m_links;
    CommandSink m_sink;
    int m_answerMs;
    QHash<int, QString> m_stations; // vehicle -> Position::station of its last report
    QHash<int, size_t> m_texts;     // vehicle -> textKey() of its last report's text
    QHash<QString, Waiting*> m_waiting;
    QByteArray m_keyPrefix;
    quint64 m_next = 0;
};

} // namespace fleet
