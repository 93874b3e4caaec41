#pragma once
// Where records wait while the database cannot write: an append-only folder of segment files, so a
// record the service has read survives a restart even when the database is down, and is replayed
// in order once the database writes again.
//
// The folder holds segments named by a sequence number (0000000001.spool, ...), a position file
// that says how far replay has been committed, and a lock file. A segment starts with a header
// (magic, format version); each record is framed by its length and a CRC-32 of length and bytes,
// so a record torn by a crash mid-write, or garbage, is found on replay: replay stops at the first
// bad record of a segment, counts the bytes it skipped, says so in a note, and goes on with the
// next segment.
//
// append() writes a batch in one write (a new segment: its header, then the batch) and fdatasyncs
// it before it returns success; a batch that could not be written whole is cut back off the file
// (or its new segment removed), so the spool is as it was before it. The writer spools its queue
// on SIGTERM in batches of a few thousand, not as one buffer.
// Segments left by an earlier run are read, never appended to: appends go to a segment of this run.
// Beyond the size bound the oldest segments are dropped and their records counted.
//
// Replay is take, store, commit: takeBatch() gives the oldest records not yet taken, and
// commitTaken(), called once the caller has stored them durably, moves the committed position
// past them (position file first, then the wholly taken segments are deleted). A crash between
// the store's commit and commitTaken() replays those records again: the store drops the repeats
// of records with an origin, but a datagram (no origin) would be stored twice, so the caller
// commits right after its transaction and nothing else runs in between.
//
// Everything runs on the calling thread, with plain system calls: no event loop, no QObject. One
// process at a time uses a folder (an flock on its lock file).

#include "common/Failure.h"
#include "fleet/core/DatabaseLocation.h"
#include "fleet/store/Store.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <deque>
#include <memory>

namespace fleet {

// The spool folder that belongs to a store: beside an SQLite file ("<file>.spool"), or for a
// PostgreSQL server $XDG_STATE_HOME/Velmarin Ombrel/spool-<hash of the URL without its password>
// ($XDG_STATE_HOME defaults to ~/.local/state).
QString spoolFolderFor(const DatabaseLocation& location);

struct SpoolOptions
{
    qint64 segmentBytes = 64ll << 20;
    // Beyond it the oldest segments are dropped; the segment being written is never dropped, so
    // the spool can pass the bound by at most that segment.
    qint64 maxBytes = 1ll << 30;
};

struct SpoolAppended
{
    qint64 droppedRecords = 0; // records of the oldest segments dropped for the bound
};

class Spool
{
public:
    static constexpr qint64 kHeaderBytes = 16;
    static constexpr qint64 kFrameBytes = 8;              // length and CRC before each record
    static constexpr quint32 kMaxRecordBytes = 16u << 20; // a longer length is garbage

    // Creates the folder (0700) when needed, takes its lock and reads what an earlier run left.
    static Result<std::unique_ptr<Spool>> open(const QString& folder, SpoolOptions options = {});
    ~Spool();
    Spool(const Spool&) = delete;
    Spool& operator=(const Spool&) = delete;

    QString folder() const { return m_folder; }

    // Writes the batch durably. On failure nothing of the batch is in the spool.
    Result<SpoolAppended> append(const QList<StoredRecord>& records);

    // The oldest records not yet taken, in order, at most max. Taking again before a commit goes on
    // after the records already taken.
    QList<StoredRecord> takeBatch(qsizetype max);
    // The records taken so far are stored: they are never replayed again, even after a restart.
    MaybeFailure commitTaken();
    // The records taken so far were not stored: the next takeBatch() gives them again.
    void abandonTaken();

    bool isEmpty() const { return recordCount() == 0; }
    // Records not yet committed (taken ones included).
    qint64 recordCount() const;
    qint64 takenCount() const;
    // Bytes of the segment files on disk.
    qint64 bytes() const;
    qint64 segmentCount() const { return qint64(m_segments.size()); }
    qint64 droppedCount() const { return m_dropped; }
    // Bytes of damaged segments that replay passed over (a torn tail, garbage).
    qint64 skippedBytes() const { return m_skippedBytes; }
    // What the spool found that the log should say (damage, a position it could not read); each
    // note is given once.
    QStringList takeNotes();

private:
    struct Segment
    {
        quint64 seq = 0;
        qint64 fileBytes = 0; // on disk
        qint64 end = 0;       // end of the good records
        qint64 committed = 0; // offset of the first record not committed
        qint64 taken = 0;     // offset of the first record not taken
        qint64 records = 0;   // records from committed to end
        qint64 takenRecords = 0;
    };

    Spool(QString folder, SpoolOptions options);
    MaybeFailure load();
    QString segmentPath(quint64 seq) const;
    // Counts the good records of [from, fileBytes) and sets end; notes damage.
    void scan(Segment& segment, int fd);
    void markDamaged(Segment& segment, qint64 at, const QString& why);
    Result<SpoolAppended> appendToNewSegment(const QByteArray& frames, qsizetype count);
    MaybeFailure writePosition(quint64 seq, qint64 offset);
    void removeSegment(const Segment& segment);
    qint64 dropForBound();
    // Makes the folder's entries durable (new, renamed and removed files).
    MaybeFailure syncFolder();

    QString m_folder;
    SpoolOptions m_options;
    int m_lockFd = -1;
    int m_folderFd = -1;
    std::deque<Segment> m_segments;
    int m_activeFd = -1; // the segment of this run being appended to (the last one), or -1
    quint64 m_nextSeq = 1;
    quint64 m_positionSeq = 0; // what the position file says (0: no file)
    qint64 m_positionOffset = 0;
    qint64 m_dropped = 0;
    qint64 m_takenFromDropped = 0; // taken records whose segment was dropped before the commit
    qint64 m_skippedBytes = 0;
    QStringList m_notes;
};

} // namespace fleet
