#pragma once
// Following a station's working folder: the daily logs (MM-DD-YYYY) it writes there are read as
// records land.
//
// The folder and its daily logs are watched (inotify through QFileSystemWatcher) and looked at
// once a second as well, which also notices midnight through the clock: the new day's file is
// picked up when it appears, and the last record of a finished day is taken even without its CR.
// How far each file has been read is kept in the store, in the transaction that stores the
// records, so a restart neither repeats nor skips records. A file that shrinks or is replaced (its
// inode or its first record changed) is read again from the start.
//
// Records already in a file when following starts get an unknown time; records read later get
// the time they were read.

#include "common/Clock.h"
#include "common/Failure.h"
#include "fleet/store/Store.h"

#include <QByteArray>
#include <QDate>
#include <QFileSystemWatcher>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>

namespace fleet {

class BatchWriter;

class LogFollower : public QObject
{
    Q_OBJECT

public:
    LogFollower(BatchWriter& writer, Store& store, const Clock& clock, QString folder,
                QObject* parent = nullptr);

    // Reads what the folder's logs hold now and starts watching; fails when the folder cannot be
    // read.
    MaybeFailure start();
    // Looks at the folder and its logs now (the watcher and the timer call it).
    void poll();

    QString folder() const { return m_folder; }
    qint64 recordCount() const { return m_records; }
    qint64 refusedCount() const { return m_refused; }

private:
    struct FileState
    {
        qint64 offset = 0;
        QString inode;        // "device:inode"
        QByteArray firstHash; // empty until the first record is complete
        QByteArray first;     // the first record, once complete
        bool known = false;   // state loaded or created
    };

    void readFile(const QString& path, bool initial);
    void scanFolder(bool initial);
    void reportProblem(const QString& key, const QString& text);
    void clearProblem(const QString& key);

    BatchWriter& m_writer;
    Store& m_store;
    const Clock& m_clock;
    QString m_folder;
    QFileSystemWatcher m_watcher;
    QTimer m_tick;
    QDate m_today;
    QHash<QString, FileState> m_files;
    QSet<QString> m_problems;
    qint64 m_records = 0;
    qint64 m_refused = 0;
};

} // namespace fleet
