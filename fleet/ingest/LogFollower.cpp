#include "fleet/ingest/LogFollower.h"

#include "fleet/core/Log.h"
#include "fleet/core/LogRecord.h"
#include "fleet/ingest/BatchWriter.h"
#include "fleet/ingest/LogReading.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>

namespace fleet {

namespace {

constexpr qint64 kHeadBytes = 64 * 1024;
// How many sizes of a file, each with the time it was first seen, are kept while its reading
// waits; beyond them the last one grows (later records take its earlier time).
constexpr size_t kMaxSightings = 4096;
// A record without a CR in this much is not read on (until the file changes).
constexpr qint64 kLongestRecord = 8 * 1024 * 1024;

QByteArray hashOf(QByteArrayView bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha1).toHex().left(16);
}

QString inodeOf(const struct stat& st)
{
    return QStringLiteral("%1:%2").arg(st.st_dev).arg(st.st_ino);
}

} // namespace

LogFollower::LogFollower(BatchWriter& writer, Store& store, const Clock& clock, QString folder,
                         QObject* parent)
    : QObject(parent), m_writer(writer), m_store(store), m_clock(clock),
      m_folder(QDir(folder).absolutePath())
{
    connect(&m_watcher, &QFileSystemWatcher::fileChanged, this,
            [this](const QString& path) { look(path, false); });
    connect(&m_watcher, &QFileSystemWatcher::directoryChanged, this, [this] { scanFolder(false); });
    connect(&m_tick, &QTimer::timeout, this, &LogFollower::poll);
    m_slice.setSingleShot(true);
    m_slice.setInterval(0);
    connect(&m_slice, &QTimer::timeout, this, &LogFollower::readSlice);
    connect(&m_writer, &BatchWriter::roomAgain, this, [this] {
        if (m_waitingForRoom) {
            m_waitingForRoom = false;
            scheduleSlice();
        }
    });
    // Once the event loop is over, the writer's last flush must not let slices add more.
    if (QCoreApplication* app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, &LogFollower::stop);
}

MaybeFailure LogFollower::start()
{
    const QFileInfo info(m_folder);
    if (!info.exists())
        return Failure{ErrorCode::FileAccess,
                       QStringLiteral("cannot follow %1: no such folder").arg(m_folder)};
    if (!info.isDir())
        return Failure{ErrorCode::FileAccess,
                       QStringLiteral("cannot follow %1: not a folder").arg(m_folder)};
    DIR* dir = ::opendir(QFile::encodeName(m_folder).constData());
    if (!dir)
        return Failure{ErrorCode::FileAccess,
                       QStringLiteral("cannot follow %1: %2")
                           .arg(m_folder, QString::fromLocal8Bit(std::strerror(errno)))};
    ::closedir(dir);
    m_today = m_clock.localNow().date();
    m_started = true;
    m_catchingUp = true;
    m_watcher.addPath(m_folder);
    scanFolder(true);
    m_tick.start(1000);
    return std::nullopt;
}

void LogFollower::stop()
{
    m_started = false;
    m_slice.stop();
    m_tick.stop();
    m_pending.clear();
    m_waitingForRoom = false;
    m_catchingUp = false;
    const QStringList watched = m_watcher.files() + m_watcher.directories();
    if (!watched.isEmpty())
        m_watcher.removePaths(watched);
}

void LogFollower::poll()
{
    if (!m_started)
        return;
    const QDate today = m_clock.localNow().date();
    if (today != m_today) {
        logLine(QStringLiteral("%1: a new day, %2").arg(m_folder, today.toString(Qt::ISODate)));
        m_today = today;
    }
    if (m_waitingForRoom && m_writer.hasRoom()) {
        m_waitingForRoom = false;
        scheduleSlice();
    }
    scanFolder(false);
}

void LogFollower::reportProblem(const QString& key, const QString& text)
{
    if (!m_problems.contains(key)) {
        m_problems.insert(key);
        logLine(text);
    }
}

void LogFollower::clearProblem(const QString& key)
{
    if (m_problems.remove(key))
        logLine(QStringLiteral("%1 can be read again").arg(key));
}

void LogFollower::scanFolder(bool atStart)
{
    if (!m_started)
        return;
    DIR* dir = ::opendir(QFile::encodeName(m_folder).constData());
    if (!dir) {
        reportProblem(m_folder, QStringLiteral("cannot read folder %1: %2; trying again")
                                    .arg(m_folder, QString::fromLocal8Bit(std::strerror(errno))));
        return;
    }
    ::closedir(dir);
    clearProblem(m_folder);
    if (!m_watcher.directories().contains(m_folder))
        m_watcher.addPath(m_folder);

    const QStringList watched = m_watcher.files();
    const QStringList names = QDir(m_folder).entryList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QString& name : names) {
        if (!dailyLogDate(name))
            continue;
        const QString path = m_folder + QLatin1Char('/') + name;
        if (!watched.contains(path))
            m_watcher.addPath(path);
        look(path, atStart);
    }
}

QString LogFollower::identityOf(const FileState& state) const
{
    return state.inode + QLatin1Char('/') + QString::fromLatin1(state.firstHash) +
           QLatin1Char('/') + QString::number(state.generation);
}

void LogFollower::look(const QString& path, bool atStart)
{
    if (!m_started)
        return;
    const std::optional<QDate> day = dailyLogDate(QFileInfo(path).fileName());
    if (!day)
        return;
    struct stat st
    {
    };
    // Gone for now: its state stays, so a file of that name later is compared with what was read.
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return;
    const bool known = m_files.contains(path);
    FileState& state = m_files[path];
    if (atStart) {
        // Only files there at the start can have been read before: a file that appears later is
        // new, and looking it up would put a database call on the event thread.
        if (!known) {
            const Result<std::optional<FollowState>> stored = m_store.followState(path);
            if (!stored)
                logLine(QStringLiteral("%1: how far it was read is unknown (%2); reading it from "
                                       "the start, records stored before are known")
                            .arg(path, stored.failure().description));
            else if (stored.value()) {
                // "device:inode/first-record hash", and "/generation" since generations were
                // kept (none: 0).
                const QStringList parts = stored.value()->identity.split(QLatin1Char('/'));
                state.offset = stored.value()->offset;
                state.inode = parts.value(0);
                state.firstHash = parts.value(1).toLatin1();
                state.generation = parts.value(2).toLongLong();
                state.handedOffset = state.offset;
                state.handedIdentity = stored.value()->identity;
            }
        }
        state.untimedBefore = st.st_size;
        state.inodeAtStart = inodeOf(st);
    } else if (state.inode == inodeOf(st) && st.st_size == state.offset) {
        return; // nothing new
    } else {
        // The file reaches this far now: what it holds up to here arrived by now, however long
        // the reading waits for the writer.
        const qint64 seenTo = state.sightings.empty() ? state.offset : state.sightings.back().first;
        if (st.st_size > seenTo) {
            if (state.sightings.size() >= kMaxSightings)
                state.sightings.back().first = st.st_size;
            else
                state.sightings.emplace_back(st.st_size, m_clock.localNow().toUTC());
        }
    }
    m_pending.insert({*day, path});
    scheduleSlice();
}

void LogFollower::scheduleSlice()
{
    if (m_started && !m_waitingForRoom && !m_pending.empty() && !m_slice.isActive())
        m_slice.start();
}

void LogFollower::readSlice()
{
    // Nothing in a slice runs the event loop; the guard keeps it so.
    if (m_reading || !m_started || m_pending.empty())
        return;
    if (!m_writer.hasRoom()) {
        m_waitingForRoom = true;
        return;
    }
    m_reading = true;
    const std::pair<QDate, QString> next = *m_pending.begin();
    const Slice slice = readFrom(next.second, next.first);
    m_reading = false;
    if (slice == Slice::Done)
        m_pending.erase(next);
    else if (slice == Slice::NoRoom)
        m_waitingForRoom = true;
    if (m_pending.empty()) {
        if (m_catchingUp && m_records > 0)
            logLine(QStringLiteral("%1: caught up, %2 records read from its daily logs")
                        .arg(m_folder)
                        .arg(m_records));
        m_catchingUp = false;
        return;
    }
    scheduleSlice();
}

LogFollower::Slice LogFollower::readFrom(const QString& path, const QDate& day)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        if (QFileInfo::exists(path))
            reportProblem(
                path,
                QStringLiteral("cannot read %1: %2; trying again").arg(path, file.errorString()));
        return Slice::Done;
    }
    clearProblem(path);
    struct stat st
    {
    };
    if (::fstat(file.handle(), &st) != 0)
        return Slice::Done;
    FileState& state = m_files[path];
    const QString inode = inodeOf(st);
    const qint64 size = st.st_size;

    // The first record names the file's contents in every origin; once known, only its length
    // is read again to see that it stayed.
    QByteArray head;
    QByteArrayView first;
    QByteArray firstHash;
    const auto readHead = [&](qint64 bytes) {
        file.seek(0);
        head = file.read(bytes);
        first = firstRecordOf(head);
        firstHash = first.endsWith('\r') ? hashOf(first) : QByteArray();
    };
    readHead(state.firstEnd > 0 ? state.firstEnd : kHeadBytes);
    if (state.firstEnd > 0 && firstHash != state.firstHash)
        readHead(kHeadBytes);

    const bool replaced = !state.inode.isEmpty() && state.inode != inode;
    const bool rewritten =
        !state.firstHash.isEmpty() && !firstHash.isEmpty() && state.firstHash != firstHash;
    const bool cutShort = size < state.offset;
    if (replaced || rewritten || cutShort) {
        logLine(
            QStringLiteral("%1 was %2: reading it again from the start")
                .arg(path, cutShort ? QStringLiteral("cut short") : QStringLiteral("replaced")));
        // The same records may be written again after a cut: they are new ones then.
        if (cutShort)
            ++state.generation;
        state.offset = 0;
        state.firstHash.clear();
        state.firstEnd = 0;
        // What the file held at the start was the file as it is now only if it was already
        // this one then (and was not cut since).
        if (inode != state.inodeAtStart || state.readSinceStart)
            state.untimedBefore = 0;
        state.sightings.clear();
    }
    state.readSinceStart = true;
    state.inode = inode;
    if (state.firstHash.isEmpty())
        state.firstHash = firstHash;
    if (!firstHash.isEmpty() && firstHash == state.firstHash)
        state.firstEnd = (first.data() - head.constData()) + first.size();

    if (!file.seek(state.offset))
        return Slice::Done;
    QByteArray data = file.read(kSliceBytes);
    bool atEnd = data.size() < kSliceBytes;
    const bool dayOver = day < m_clock.localNow().date();
    RecordCut cut = cutRecords(data, state.offset, dayOver && atEnd);
    if (cut.consumed == 0 && !atEnd) {
        // A record longer than a slice: read on to its end.
        file.seek(state.offset);
        data = file.read(kLongestRecord);
        atEnd = data.size() < kLongestRecord;
        cut = cutRecords(data, state.offset, dayOver && atEnd);
        if (cut.consumed == 0 && !atEnd) {
            reportProblem(path, QStringLiteral("%1: no record end in %2 bytes from offset %3; "
                                               "waiting for the file to change")
                                    .arg(path)
                                    .arg(kLongestRecord)
                                    .arg(state.offset));
            return Slice::Done;
        }
    }

    const QString fileName = QFileInfo(path).fileName();
    const QDateTime now = m_clock.localNow().toUTC();
    qint64 readTo = state.offset + cut.consumed;
    int handed = 0;
    int refused = 0;
    Slice slice = atEnd ? Slice::Done : Slice::More;
    QElapsedTimer took;
    took.start();
    for (const RecordSpan& span : std::as_const(cut.records)) {
        if (handed + refused >= kSliceRecords || took.elapsed() >= kSliceMs) {
            readTo = span.offset;
            slice = Slice::More;
            break;
        }
        if (!m_writer.hasRoom()) {
            readTo = span.offset;
            slice = Slice::NoRoom;
            break;
        }
        // A record's arrival: unknown when the file held it at the start, else when the file
        // was first seen to hold all of it (now, if it was read before it was looked at).
        const qint64 end = span.offset + span.bytes.size();
        while (!state.sightings.empty() && state.sightings.front().first < end)
            state.sightings.pop_front();
        const std::optional<QDateTime> arrival =
            span.offset < state.untimedBefore ? std::nullopt
            : state.sightings.empty()         ? std::optional<QDateTime>(now)
                                      : std::optional<QDateTime>(state.sightings.front().second);
        if (std::optional<StoredRecord> record =
                storedLogRecord(span, fileName, first, day, m_folder, arrival, state.generation)) {
            m_writer.add(std::move(*record));
            ++handed;
        } else {
            ++refused;
        }
    }
    m_records += handed;
    m_refused += refused;
    if (refused > 0)
        logLine(QStringLiteral("%1: %2 records not in the daily-log form, skipped")
                    .arg(path)
                    .arg(refused));
    state.offset = readTo;

    const QString identity = identityOf(state);
    if (state.offset != state.handedOffset || identity != state.handedIdentity) {
        m_writer.setFollowState(FollowState{path, state.offset, identity});
        state.handedOffset = state.offset;
        state.handedIdentity = identity;
    }
    return slice;
}

} // namespace fleet
