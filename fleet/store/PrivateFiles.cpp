/*
 * Creates folders and files that only their owner can use, and reports a failed system call with
 * the system's own message. The mode is given to the creating call and then set again, so that
 * nothing is open to others even between the two steps.
 */
#include "fleet/store/PrivateFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fleet {

namespace {

QString reason()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

} // namespace

MaybeFailure makePrivateFolders(const QString& folder)
{
    const QString absolute = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
    QStringList missing;
    QString at = absolute;
    // Climbs to the nearest folder that exists, putting parents first, as mkdir needs them: with
    // only /srv there, /srv/a/b gives /srv/a, then /srv/a/b.
    while (!at.isEmpty() && !QFileInfo::exists(at)) {
        missing.prepend(at);
        const QString up = QFileInfo(at).path();
        if (up == at)
            break;
        at = up;
    }
    for (const QString& path : std::as_const(missing)) {
        const QByteArray name = QFile::encodeName(path);
        // EEXIST is no failure: another process may have made the folder since the search above.
        if (::mkdir(name.constData(), 0700) != 0 && errno != EEXIST)
            return Failure{ErrorCode::FileAccess,
                           QStringLiteral("cannot create the folder %1: %2").arg(path, reason())};
        // The umask may have taken more than the group's and others' bits.
        if (::chmod(name.constData(), 0700) != 0)
            return Failure{ErrorCode::FileAccess,
                           QStringLiteral("cannot make the folder %1 private: %2").arg(path, reason())};
    }
    return std::nullopt;
}

MaybeFailure makePrivateFile(const QString& path)
{
    // O_EXCL makes the check and the creation one step. Whatever already has the name, even a
    // dangling symbolic link, gives EEXIST and is neither opened nor changed.
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST)
            return std::nullopt;
        return Failure{ErrorCode::FileAccess,
                       QStringLiteral("cannot create %1: %2").arg(path, reason())};
    }
    const bool ok = ::fchmod(fd, 0600) == 0;
    ::close(fd);
    if (!ok)
        return Failure{ErrorCode::FileAccess,
                       QStringLiteral("cannot make %1 private: %2").arg(path, reason())};
    return std::nullopt;
}

} // namespace fleet
