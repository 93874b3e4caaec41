#pragma once
// Following a station's working folder: the daily logs (MM-DD-YYYY) it writes there are read as
// records land.
//
// The folder and its daily logs are watched (inotify through QFileSystemWatcher) and looked at
// once a second as well, which also notices midnight through the clock: the new day's file is
// picked up when it appears, and the last record of a finished day is taken even without its CR.
// How far each file has been read is kept in the store, in the transaction that stores the
// records, so a restart neither repeats nor skips records.
//
// Reading never holds the event loop: the watcher and the timer only note that a file has more,
// and the files are read in slices (64 KiB, a few thousand records or 10 ms at most), one per
// event-loop turn, in the order of their days. What the folder holds when following starts is
// caught up the same way, so datagrams and the dashboard are answered meanwhile. The follower never
// waits for the writer: when the writer's queue has no room it stops where it is and goes on at
// roomAgain(). A file's read position moves only by the records handed to the writer, and the
// position handed on with them is never ahead of them.
//
// A file that shrinks or is replaced (its inode or its first record changed) is read again from
// the start. Its records are told from the ones read before by their origin: a file found shorter
// than what was read of it starts a new generation (kept with its identity in the store, and in
// each record's origin from generation 1 on), so the same records written again after a cut are
// stored again, once. A file replaced by a copy (a new inode, the same first record, not shorter)
// stays in its generation: its records are the ones stored already.
//
// Records already in a file when following starts get an unknown time; records that land later
// get the time the follower first saw the file hold them (the watcher's event or the tick), even
// when their reading waited for the writer. All take their day from the file's name.

#include "common/Clock.h"
#include "common/Failure.h"
#include "fleet/store/Store.h"

#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QFileSystemWatcher>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>

#include <deque>
#include <set>
#include <utility>

namespace fleet {

class BatchWriter;

class LogFollower : public QObject
{
    Q_OBJECT

public:
    // At most this much of a file, this many records and about this long are read in one
    // event-loop turn.
    static constexpr qint64 kSliceBytes = 64 * 1024;
    static constexpr int kSliceRecords = 4000;
    static constexpr int kSliceMs = 10;

    LogFollower(BatchWriter& writer, Store& store, const Clock& clock, QString folder,
                QObject* parent = nullptr);

    // Checks the folder, learns from the store how far its logs were read and starts watching;
    // what they hold is read afterwards, on the event loop. Fails when the folder cannot be read.
    MaybeFailure start();
    // Stops watching and reading (the application calls it as its event loop ends).
    void stop();
    // Looks at the folder and its logs now (the timer calls it).
    void poll();

    QString folder() const { return m_folder; }
    qint64 recordCount() const { return m_records; }
    qint64 refusedCount() const { return m_refused; }
    // Nothing known to be left to read: the logs have been read as far as they go.
    bool caughtUp() const { return m_pending.empty(); }

private:
    struct FileState
    {
        qint64 offset = 0;        // how far the records handed to the writer reach
        QString inode;            // "device:inode"
        QByteArray firstHash;     // empty until the first record is complete
        qint64 firstEnd = 0;      // where the first record ends, once complete
        qint64 generation = 0;    // how often the file was found cut short
        qint64 untimedBefore = 0; // records before this offset were there when following started
        QString inodeAtStart;     // the file's inode when following started
        bool readSinceStart = false;
        // Sizes the file was seen to reach and when, not read yet (oldest first).
        std::deque<std::pair<qint64, QDateTime>> sightings;
        QString handedIdentity;   // the identity last handed to the writer
        qint64 handedOffset = -1; // and the offset
    };
    enum class Slice { Done, More, NoRoom };

    // Marks the file as having more to read when it may have (and schedules a slice).
    void look(const QString& path, bool atStart);
    void scanFolder(bool atStart);
    void scheduleSlice();
    void readSlice();
    Slice readFrom(const QString& path, const QDate& day);
    QString identityOf(const FileState& state) const;
    void reportProblem(const QString& key, const QString& text);
    void clearProblem(const QString& key);

    BatchWriter& m_writer;
    Store& m_store;
    const Clock& m_clock;
    QString m_folder;
    QFileSystemWatcher m_watcher;
    QTimer m_tick;
    QTimer m_slice; // zero-timer: the next slice on the next event-loop turn
    QDate m_today;
    QHash<QString, FileState> m_files;
    std::set<std::pair<QDate, QString>> m_pending; // files with more to read, oldest day first
    QSet<QString> m_problems;
    bool m_started = false;
    bool m_reading = false;        // a slice is being read
    bool m_waitingForRoom = false; // until the writer's roomAgain()
    bool m_catchingUp = false;     // what the folder held at start is not read yet
    qint64 m_records = 0;
    qint64 m_refused = 0;
};

} // namespace fleet
