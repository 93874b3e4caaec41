#pragma once
// What the dashboard asks of the fleet's store: the vehicles now, the positions of one vehicle or
// all between two times, and the service's health. The server turns them into JSON, exports and
// live updates; it never touches the store itself.
//
// A question that reads the store goes through submit(): a backend over a server that may stop
// answering runs it on a thread of its own, against a reader of its own, and calls back on the
// caller's thread, so the event loop (and the UDP sockets it reads) never waits for the database.

#include "fleet/alerts/AlertEvent.h"
#include "fleet/core/DispatchLog.h"
#include "fleet/core/Position.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace fleet {

struct PositionQuery
{
    std::optional<int> vehicle;    // none: every vehicle
    std::optional<QDateTime> from; // UTC, inclusive; none: from the first
    std::optional<QDateTime> to;   // UTC, inclusive; none: to the last
    qsizetype limit = 0;           // at most this many positions (0: all)
};

// The positions of one export, a batch at a time, read on the thread that opened it.
class ExportCursor
{
public:
    virtual ~ExportCursor() = default;
    // The next batch, in the order of DashboardBackend::positions(); empty at the end. False with
    // `error` set when the database failed.
    virtual bool next(QList<Position>* batch, QString* error) = 0;
    // From any thread while the cursor exists: a next() that is reading returns soon.
    virtual void interrupt() {}
};

class DashboardBackend
{
public:
    virtual ~DashboardBackend() = default;
    // The same array as `ombrel-fleet vehicles --format json`.
    virtual QJsonArray vehicles() = 0;
    // In order: by vehicle, then as they arrived. A failure gives an empty list and `error`.
    virtual QList<Position> positions(const PositionQuery& query, QString* error) = 0;
    // At least {"status": "ok"|"degraded", ...}; the server adds its own counters.
    virtual QJsonObject health() = 0;
    // The stored events, newest first, and how many are not yet acknowledged. A failure gives
    // `error`. By default none.
    virtual QList<AlertEvent> events(const EventQuery& query, qint64* unacknowledged,
                                     QString* error)
    {
        Q_UNUSED(query);
        Q_UNUSED(error);
        *unacknowledged = 0;
        return {};
    }
    // Dispatch's log (DispatchLog.h), in time order; a failure gives an empty list and `error`.
    // None by default (a backend without a store of them).
    virtual QList<CommandRecord> commands(const LogQuery& query, QString* error)
    {
        Q_UNUSED(query);
        Q_UNUSED(error);
        return {};
    }
    virtual QList<MessageRecord> messages(const LogQuery& query, QString* error)
    {
        Q_UNUSED(query);
        Q_UNUSED(error);
        return {};
    }

    // Work that asks the store (vehicles(), positions()) of `reader`.
    using Query = std::function<void(DashboardBackend& reader)>;
    // Called on the thread that submitted, after the query ran; `unavailable` is empty then, or
    // says why the query could not run at all (the database cannot be reached, too many waiting).
    using Done = std::function<void(const QString& unavailable)>;
    // Runs `query` and then `done`. By default both at once, on the calling thread, against this.
    virtual void submit(Query query, Done done)
    {
        query(*this);
        done(QString());
    }
    // The same, giving back what cancels the query once nobody waits for its answer (the client
    // went away): not yet started, it never runs; running, its statement is interrupted. done is
    // called all the same. Null when there is nothing to cancel.
    virtual std::function<void()> submitCancellable(Query query, Done done)
    {
        submit(std::move(query), std::move(done));
        return {};
    }

    // The cursor of one export, over a connection of its own. Called on the export's own thread,
    // for several exports at once. Null with `error` set when the database cannot be reached. By
    // default the whole of positions() as one batch.
    virtual std::unique_ptr<ExportCursor> openExport(const PositionQuery& query, QString* error)
    {
        class WholeList final : public ExportCursor
        {
        public:
            explicit WholeList(QList<Position> positions) : m_positions(std::move(positions)) {}
            bool next(QList<Position>* batch, QString*) override
            {
                *batch = std::exchange(m_positions, {});
                return true;
            }

        private:
            QList<Position> m_positions;
        };
        QList<Position> positions = this->positions(query, error);
        if (!error->isEmpty())
            return nullptr;
        return std::make_unique<WholeList>(std::move(positions));
    }
};

} // namespace fleet
