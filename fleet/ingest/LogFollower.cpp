#include "fleet/ingest/LogFollower.h"

#include "fleet/core/Log.h"
#include "fleet/core/LogRecord.h"
#include "fleet/ingest/BatchWriter.h"
#include "fleet/ingest/LogReading.h"

#include <QCryptographicHash>
#include <QDir>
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
constexpr qint64 kReadChunk = 8 * 1024 * 1024;

QByteArray hashOf(QByteArrayView bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha1).toHex().left(16);
}

} // namespace

LogFollower::LogFollower(BatchWriter& writer, Store& store, const Clock& clock, QString folder,
                         QObject* parent)
    : QObject(parent), m_writer(writer), m_store(store), m_clock(clock),
      m_folder(QDir(folder).absolutePath())
{
    connect(&m_watcher, &QFileSystemWatcher::fileChanged, this,
            [this](const QString& path) { readFile(path, false); });
    connect(&m_watcher, &QFileSystemWatcher::directoryChanged, this, [this] { scanFolder(false); });
    connect(&m_tick, &QTimer::timeout, this, &LogFollower::poll);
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
    m_watcher.addPath(m_folder);
    scanFolder(true);
    m_tick.start(1000);
    return std::nullopt;
}

void LogFollower::poll()
{
    const QDate today = m_clock.localNow().date();
    if (today != m_today) {
        logLine(QStringLiteral("%1: a new day, %2").arg(m_folder, today.toString(Qt::ISODate)));
        m_today = today;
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

void LogFollower::scanFolder(bool initial)
{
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

    QList<std::pair<QDate, QString>> logs;
    const QStringList names = QDir(m_folder).entryList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QString& name : names)
        if (const std::optional<QDate> day = dailyLogDate(name))
            logs.append({*day, m_folder + QLatin1Char('/') + name});
    std::sort(logs.begin(), logs.end());
    for (const auto& log : std::as_const(logs)) {
        if (!m_watcher.files().contains(log.second))
            m_watcher.addPath(log.second);
        readFile(log.second, initial);
    }
}

void LogFollower::readFile(const QString& path, bool initial)
{
    const QFileInfo info(path);
    const std::optional<QDate> day = dailyLogDate(info.fileName());
    if (!day)
        return;
    struct stat st
    {
    };
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) {
        m_files.remove(path); // gone; a file of that name later is read as a new one
        return;
    }
    FileState& state = m_files[path];
    if (!state.known) {
        const Result<std::optional<FollowState>> stored = m_store.followState(path);
        if (stored && stored.value()) {
            state.offset = stored.value()->offset;
            const QStringList parts = stored.value()->identity.split(QLatin1Char('/'));
            state.inode = parts.value(0);
            state.firstHash = parts.value(1).toLatin1();
        }
        state.known = true;
    }
    const QString inode = QStringLiteral("%1:%2").arg(st.st_dev).arg(st.st_ino);
    const qint64 size = st.st_size;
    const bool dayOver = *day < m_clock.localNow().date();
    if (inode == state.inode && size == state.offset && !initial)
        return;

    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        reportProblem(
            path, QStringLiteral("cannot read %1: %2; trying again").arg(path, file.errorString()));
        return;
    }
    clearProblem(path);
    const QByteArray head = file.read(kHeadBytes);
    const QByteArrayView first = firstRecordOf(head);
    const bool firstComplete = first.endsWith('\r');
    const QByteArray firstHash = firstComplete ? hashOf(first) : QByteArray();

    const bool replaced = !state.inode.isEmpty() && state.inode != inode;
    const bool rewritten =
        !state.firstHash.isEmpty() && !firstHash.isEmpty() && state.firstHash != firstHash;
    if (replaced || rewritten || size < state.offset) {
        logLine(QStringLiteral("%1 was %2: reading it again from the start")
                    .arg(path, size < state.offset ? QStringLiteral("cut short")
                                                   : QStringLiteral("replaced")));
        state.offset = 0;
        state.firstHash.clear();
    }
    state.inode = inode;
    if (state.firstHash.isEmpty())
        state.firstHash = firstHash;

    const std::optional<QDateTime> arrival =
        initial ? std::nullopt : std::optional<QDateTime>(m_clock.localNow().toUTC());
    bool readAny = false;
    while (true) {
        if (!file.seek(state.offset))
            break;
        const QByteArray data = file.read(kReadChunk);
        if (data.isEmpty())
            break;
        const bool atEnd = file.atEnd();
        const RecordCut cut = cutRecords(data, state.offset, dayOver && atEnd);
        if (cut.consumed == 0)
            break;
        const LogBatch batch =
            storedLogRecords(cut, info.fileName(), first, *day, m_folder, arrival);
        for (const StoredRecord& record : batch.records) {
            m_writer.add(record);
        }
        m_records += batch.records.size();
        m_refused += batch.refused;
        if (batch.refused > 0)
            logLine(QStringLiteral("%1: %2 records not in the daily-log form, skipped")
                        .arg(path)
                        .arg(batch.refused));
        state.offset += cut.consumed;
        readAny = true;

        if (atEnd)
            break;
    }
    if (readAny || initial)
        m_writer.setFollowState(
            FollowState{path, state.offset,
                        state.inode + QLatin1Char('/') + QString::fromLatin1(state.firstHash)});
}

} // namespace fleet
