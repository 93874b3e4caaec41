#pragma once
// The positions Store::track() gives, read a batch at a time for the exports, which must not hold
// a whole day of the fleet (a million rows) in memory.
//
// On SQLite one statement is stepped on the connection's own handle; on PostgreSQL a server-side
// cursor (DECLARE ... CURSOR in a read-only transaction, FETCH a batch at a time) runs on the
// connection's own handle. Rows are read only when next() is called, so a reader that waits (a
// download whose client reads slowly) holds a batch, not the export. Each batch holds whole days of
// a vehicle, put in the order track() gives a day, so a batch is longer than asked when it ends
// inside a day.
//
// The cursor takes the store's connection until it is destroyed: give it a Store of its own, used
// on one thread. While it is open, PostgreSQL keeps the transaction's snapshot. On SQLite a
// stepped statement holds a read transaction, which a WAL checkpoint cannot pass: after holdMs the
// statement lets go between two batches and a new one starts after the last day given, so a slow
// reader does not hold the checkpoint for long (what was stored meanwhile in later days is then
// read too). On SQLite the connection's page cache is made small, since an export reads each page
// once.

#include "common/Failure.h"
#include "fleet/core/Position.h"
#include "fleet/store/Store.h"

#include <QDateTime>
#include <QList>

#include <memory>
#include <optional>

namespace fleet {

class PositionCursor
{
public:
    static constexpr int kBatchRows = 5000;
    static constexpr int kHoldMs = 5000;

    // The same selection as store.track(vehicle, from, to). On SQLite, a statement that has held
    // its read transaction for holdMs lets go of it after the batch it is reading.
    static Result<std::unique_ptr<PositionCursor>>
    open(Store& store, std::optional<int> vehicle, std::optional<QDateTime> from,
         std::optional<QDateTime> to, int batchRows = kBatchRows, int holdMs = kHoldMs);
    virtual ~PositionCursor();
    PositionCursor(const PositionCursor&) = delete;
    PositionCursor& operator=(const PositionCursor&) = delete;

    // The next positions in track() order (without the received line, which no export writes);
    // an empty list once all were read. A failure ends the cursor.
    Result<QList<Position>> next();

    // From any thread, while the cursor exists: the cursor fails from here on. On SQLite a next()
    // that is reading stops at once (a client that went away need not wait for the sort); on
    // PostgreSQL after the batch it is fetching.
    virtual void interrupt() = 0;

protected:
    enum class Step { Row, End, Failed };
    PositionCursor(Store& store, int batchRows);
    // One row of the statement into `row`; on Failed, `error` says why.
    virtual Step step(Position& row, QString& error) = 0;
    // After a batch whose last day is the vehicle's `day`: true when the statement let go of the
    // database, to start again with the days after that one (the row read ahead is dropped).
    virtual bool releaseAfter(int vehicle, const QDate& day)
    {
        (void)vehicle;
        (void)day;
        return false;
    }
    Failure failure(const QString& reason) const;
    int batchRows() const { return m_batchRows; }

private:
    Store& m_store;
    int m_batchRows;
    QList<Position> m_carried; // the first row of the next batch's first day
    bool m_ended = false;
};

} // namespace fleet
