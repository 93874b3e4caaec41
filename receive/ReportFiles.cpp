#include "receive/ReportFiles.h"

#include "common/StatusPanels.h"

#include <QFile>
#include <QRandomGenerator>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString words(int error)
{
    switch (error) {
    case ELOOP: // O_NOFOLLOW meets a symbolic link
        return QStringLiteral("it is a symbolic link");
    case EISDIR:
        return QStringLiteral("it is a directory");
    case ENXIO: // a FIFO without a reader, or a device, opened without waiting
        return QStringLiteral("it is not a regular file");
    default:
        break;
    }
    const char* description = ::strerrordesc_np(error);
    QString text =
        description ? QString::fromLatin1(description) : QStringLiteral("error %1").arg(error);
    if (text.size() > 1 && text[1].isLower())
        text[0] = text[0].toLower();
    return text;
}

// Why the station may not write into or change the file described, or nothing.
std::optional<QString> refusal(const struct stat& info, uid_t user)
{
    if (S_ISLNK(info.st_mode))
        return QStringLiteral("it is a symbolic link");
    if (S_ISDIR(info.st_mode))
        return QStringLiteral("it is a directory");
    if (!S_ISREG(info.st_mode))
        return QStringLiteral("it is not a regular file");
    if (info.st_nlink != 1)
        return QStringLiteral("it has more than one link");
    if (info.st_uid != user)
        return QStringLiteral("it belongs to another user");
    return std::nullopt;
}

// Writes all of bytes at offset, or at the end when offset is negative. Returns 0 or the error;
// written tells how much reached the file.
int writeAll(int fd, const QByteArray& bytes, off_t offset, qint64& written)
{
    written = 0;
    while (written < bytes.size()) {
        const char* from = bytes.constData() + written;
        const size_t size = size_t(bytes.size() - written);
        const ssize_t done =
            offset < 0 ? ::write(fd, from, size) : ::pwrite(fd, from, size, offset + written);
        if (done < 0 && errno == EINTR)
            continue;
        if (done < 0)
            return errno;
        if (done == 0)
            return EIO;
        written += done;
    }
    return 0;
}

constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

} // namespace

ReportFiles::ReportFiles() : m_user(::geteuid()) {}

std::optional<QString> ReportFiles::append(const QByteArray& path, const QByteArray& bytes)
{
    return appendRecords(path, bytes, {bytes.size()}).failure;
}

ReportFiles::Appended ReportFiles::appendRecords(const QByteArray& path, const QByteArray& bytes,
                                                 const std::vector<qsizetype>& ends)
{
    Appended result;
    // Opened without waiting: a FIFO in the file's place with nobody reading it would otherwise
    // hold the station in open(). O_NONBLOCK has no effect on a regular file.
    const int fd =
        ::open(path.constData(),
               O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) {
        result.failure = words(errno);
        return result;
    }
    struct stat info;
    if (::fstat(fd, &info) != 0) {
        result.failure = words(errno);
    } else if (!(result.failure = refusal(info, m_user))) {
        qint64 written = 0;
        if (const int error = writeAll(fd, bytes, -1, written)) {
            // Keep the records that reached the file whole; cut off the torn one.
            qsizetype kept = 0;
            while (result.whole < ends.size() && ends[result.whole] <= written)
                kept = ends[result.whole++];
            result.failure = words(error);
            if (written > kept && ::ftruncate(fd, info.st_size + kept) != 0)
                *result.failure += QStringLiteral(", and a torn record is left (") +
                                   words(errno) + QLatin1Char(')');
        } else {
            result.whole = ends.size();
        }
    }
    ::close(fd);
    return result;
}

std::optional<QString> ReportFiles::replace(const QByteArray& path, const QByteArray& bytes)
{
    struct stat target;
    const bool exists = ::fstatat(AT_FDCWD, path.constData(), &target, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists && errno != ENOENT)
        return words(errno);
    if (exists) {
        if (std::optional<QString> refused = refusal(target, m_user))
            return refused;
        // Made read-only, GPS.GPS keeps its record, as it would if it were opened for writing.
        if (!(target.st_mode & S_IWUSR) && m_user != 0)
            return words(EACCES);
    }

    struct stat sideInfo;
    const int fd = openSideFile(path + ".swap", sideInfo);
    if (fd < 0)
        return words(errno);
    const QByteArray side = m_side.path;
    // The new GPS.GPS keeps the permissions of the one it replaces (the operator may have opened
    // it to a reader's group); where they cannot be copied the record is still written.
    if (exists && (sideInfo.st_mode & 07777) != (target.st_mode & 07777))
        (void)::fchmod(fd, target.st_mode & 07777);
    qint64 written = 0;
    int error = writeAll(fd, bytes, 0, written);
    if (!error && sideInfo.st_size > bytes.size() && ::ftruncate(fd, bytes.size()) != 0)
        error = errno;
    ::close(fd);

    if (!error && exists &&
        ::renameat2(AT_FDCWD, side.constData(), AT_FDCWD, path.constData(), RENAME_EXCHANGE) == 0) {
        // The side file's name now holds what was GPS.GPS: the file to write next time.
        m_side.device = target.st_dev;
        m_side.inode = target.st_ino;
        return std::nullopt;
    }
    if (!error && ::rename(side.constData(), path.constData()) != 0)
        error = errno;
    if (error)
        ::unlink(side.constData());
    m_side = SideFile();
    return error ? std::optional<QString>(words(error)) : std::nullopt;
}

// The side file for the next record, open for writing, and what fstat says of it; m_side names
// it. It is the one from the last record when that one may be written again, else a new one.
int ReportFiles::openSideFile(const QByteArray& usualPath, struct stat& info)
{
    if (!m_side.path.isEmpty()) {
        const int fd =
            ::open(m_side.path.constData(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0 && ::fstat(fd, &info) == 0 && !refusal(info, m_user) &&
            info.st_dev == m_side.device && info.st_ino == m_side.inode) {
            if (::fcntl(fd, F_SETLEASE, F_WRLCK) == 0) {
                ::fcntl(fd, F_SETLEASE, F_UNLCK);
                return fd;
            }
            // Another program has it open (it read GPS.GPS before the last exchange): it keeps
            // this file, and the name gets a new one.
            ::unlink(m_side.path.constData());
        }
        if (fd >= 0)
            ::close(fd);
        m_side = SideFile();
    }
    const int fd = createSideFile(usualPath, m_side.path);
    if (fd < 0)
        return fd;
    if (::fstat(fd, &info) != 0) {
        const int error = errno;
        ::close(fd);
        ::unlink(m_side.path.constData());
        m_side = SideFile();
        errno = error;
        return -1;
    }
    return fd;
}

int ReportFiles::createSideFile(const QByteArray& usualPath, QByteArray& path)
{
    path = usualPath;
    int fd = ::open(path.constData(), kCreateFlags, 0666);
    if (fd >= 0 || errno != EEXIST)
        return fd;
    // A side file an earlier run left behind makes way; anything else keeps its name.
    struct stat found;
    if (::fstatat(AT_FDCWD, path.constData(), &found, AT_SYMLINK_NOFOLLOW) == 0 &&
        !refusal(found, m_user) && ::unlink(path.constData()) == 0) {
        fd = ::open(path.constData(), kCreateFlags, 0666);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    for (int attempt = 0; attempt < 16; ++attempt) {
        path = usualPath + '.' + QByteArray::number(QRandomGenerator::global()->generate(), 16);
        fd = ::open(path.constData(), kCreateFlags, 0666);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    path.clear();
    return -1;
}

const QByteArray& ReportFiles::path(File file, const QString& directory, const QString& name)
{
    Path& cached = m_paths[size_t(file)];
    if (cached.path.isEmpty() || cached.name != name || cached.directory != directory) {
        cached.directory = directory;
        cached.name = name;
        cached.path =
            QFile::encodeName(directory.isEmpty() ? name : directory + QLatin1Char('/') + name);
    }
    return cached.path;
}

void ReportFiles::note(File file, const QString& name, const std::optional<QString>& failure,
                       StatusPanels* panels)
{
    QString& failing = m_failing[size_t(file)];
    if (failure) {
        if (failing.isEmpty()) {
            failing = QStringLiteral("cannot write ") + name + QStringLiteral(": ") + *failure;
            show(failing, panels);
        }
        return;
    }
    if (failing.isEmpty())
        return;
    failing.clear();
    for (const QString& other : m_failing) {
        if (!other.isEmpty()) {
            show(other, panels);
            return;
        }
    }
    show(QStringLiteral("writing files again"), panels);
}

void ReportFiles::show(const QString& text, StatusPanels* panels) const
{
    std::fprintf(stderr, "ombrel: %s\n", text.toLocal8Bit().constData());
    std::fflush(stderr);
    if (panels)
        panels->setPanelText(kPanelStatus, QStringLiteral("Status: ") + text);
}
