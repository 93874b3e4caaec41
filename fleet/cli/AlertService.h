#pragma once
// The alerts of `ombrel-fleet serve`: the engine fed with the positions the store took (and the
// arrival clock for silence), its events and the vehicles' changed states written to the store
// between the ingest's batches on the writer's database thread, and the dashboard's changes to
// fences and acknowledgements run there too. Everything here runs on the event thread and never
// waits for the database; an answer comes back when the store has it.
//
// Events wait in memory while the database cannot write (at most kMaxPending, the oldest dropped
// and counted); written, they go out as eventsStored. Every few seconds the fences' version in the
// store is read, so fences changed by `ombrel-fleet fences import` or another service sharing the
// store are taken up while the service runs.

#include "fleet/alerts/AlertEngine.h"
#include "fleet/http/AlertsEndpoint.h"
#include "fleet/store/Store.h"

#include <QObject>
#include <QSet>
#include <QTimer>

#include <deque>

namespace fleet {

class BatchWriter;

class AlertService : public QObject, public AlertsEndpoint
{
    Q_OBJECT
public:
    static constexpr qsizetype kMaxPending = 100'000;
    static constexpr int kFencePollMs = 5000;

    AlertService(BatchWriter& writer, AlertRules rules, qsizetype maxStates,
                 QObject* parent = nullptr);

    // At start, before the event loop, on the service's own connection: the fences and the
    // vehicles' states as the store kept them.
    MaybeFailure load(Store& store);
    void start();
    // The positions of a stored batch (BatchWriter::batchStored).
    void take(const QList<fleet::Position>& positions);
    // At the end, before the writer finishes: nothing more is handed to it. After it finished:
    // what is still to be written, on `store` directly; gives the events it wrote, with their
    // ids (eventsStored is not emitted for them: the event loop has ended), for the webhooks.
    void stopWriting();
    QList<AlertEvent> finish(Store& store);

    const AlertEngine& engine() const { return m_engine; }
    qint64 droppedEvents() const { return m_dropped; }
    qint64 storedEvents() const { return m_stored; }

    QJsonObject fences() const override;
    QJsonObject rules() const override;
    void saveFence(const QJsonObject& feature, std::optional<qint64> id, const QString& desk,
                   Reply reply) override;
    void deleteFence(qint64 id, const QString& desk, Reply reply) override;
    void acknowledge(const QJsonObject& body, const QString& desk, Reply reply) override;

signals:
    void eventsStored(const QList<fleet::AlertEvent>& events);
    void acknowledged(const QJsonObject& ack);
    void fencesChanged();

private:
    void queue(const QList<AlertEvent>& events);
    void writeSoon();
    void write();
    void tick();
    void pollFences();
    void useFences(const QList<Fence>& fences, qint64 version);

    BatchWriter& m_writer;
    AlertEngine m_engine;
    std::deque<AlertEvent> m_pending;
    QSet<int> m_dirty; // vehicles whose state is to be written
    QList<int> m_forgotten;
    bool m_writing = false;
    bool m_finishing = false;
    QList<AlertEvent> m_flightEvents; // handed to the writer, not yet known written
    QList<VehicleAlertState> m_flightStates;
    QList<int> m_flightForgotten;
    bool m_polling = false;
    QTimer m_tick;
    QTimer m_retry;
    QTimer m_poll;
    qint64 m_fencesVersion = -1;
    qint64 m_dropped = 0;
    qint64 m_stored = 0;
};

} // namespace fleet
