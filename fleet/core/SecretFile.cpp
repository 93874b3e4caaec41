/*
 * Reads files that hold secrets, and blanks passwords in the process's arguments. Both public
 * readers go through one helper, which opens the file, judges its type and mode, and only then
 * reads it; they differ in what they do with a long file and with the lines after the first.
 * Refusals come back as failures that name the file, while a file others can read still gives its
 * content, with a warning.
 */
#include "fleet/core/SecretFile.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fleet {

namespace {

// The mask drops the file type bits and keeps the permissions, set-id and sticky bits: a regular
// file's 0100640 shows as 0640.
QString modeText(mode_t mode)
{
    return QStringLiteral("0%1").arg(mode & 07777, 3, 8, QLatin1Char('0'));
}

} // namespace

namespace {

// wholeFile: a file longer than kMostBytes is refused (else what is past it is left unread).
constexpr qsizetype kMostBytes = 65536;

Result<QByteArray> readSecret(const QString& path, const QString& what, QString* warning,
                              bool wholeFile)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return Failure{ErrorCode::FileAccess, QStringLiteral("cannot read the %1 %2: %3")
                                                  .arg(what, path,
                                                       QString::fromLocal8Bit(std::strerror(errno)))};
    struct stat st
    {
    };
    // Asked of the open descriptor, not of the path, so the file that is judged is the one that is
    // read even if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return Failure{ErrorCode::FileAccess,
                       QStringLiteral("the %1 %2 is not a regular file").arg(what, path)};
    }
    // Comes before the test for reading, so mode 0660 is refused with no warning set, while 0640
    // is taken with one.
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        ::close(fd);
        return Failure{ErrorCode::FileAccess,
                       QStringLiteral("the %1 %2 can be changed by others (mode %3): chmod 600 %2")
                           .arg(what, path, modeText(st.st_mode))};
    }
    if ((st.st_mode & (S_IRGRP | S_IROTH)) && warning)
        *warning = QStringLiteral("the %1 %2 can be read by others (mode %3): chmod 600 %2 (a "
                                  "later release will refuse it)")
                       .arg(what, path, modeText(st.st_mode));
    QByteArray bytes;
    char buffer[4096];
    ssize_t n = 0;
    // At exactly 65536 bytes the loop reads once more, which is how a longer file is told from one
    // that just fits. The excess is at most one buffer.
    while (bytes.size() <= kMostBytes && (n = ::read(fd, buffer, sizeof buffer)) > 0)
        bytes.append(buffer, n);
    ::close(fd);
    if (wholeFile && bytes.size() > kMostBytes)
        return Failure{ErrorCode::FileAccess,
                       QStringLiteral("the %1 %2 is larger than 64 KiB").arg(what, path)};
    return bytes.left(kMostBytes);
}

} // namespace

Result<QByteArray> readSecretFileContent(const QString& path, const QString& what,
                                         QString* warning)
{
    return readSecret(path, what, warning, true);
}

Result<QByteArray> readSecretFile(const QString& path, const QString& what, QString* warning)
{
    const Result<QByteArray> content = readSecret(path, what, warning, false);
    if (!content)
        return content;
    QByteArray bytes = content.value();
    // "abc CR LF def" gives "abc". Without an LF the whole content is the line; blanks are kept,
    // and an empty first line gives an empty value, not a failure.
    const qsizetype end = bytes.indexOf('\n');
    if (end >= 0)
        bytes.truncate(end);
    if (bytes.endsWith('\r'))
        bytes.chop(1);
    return bytes;
}

// Works in place and keeps each argument's length: user:abc@host becomes user:***@host. The result
// turns true only when a character was overwritten, so an empty password does not count.
bool hidePasswordsInArguments(int argc, char** argv)
{
    bool hid = false;
    auto hide = [&](char* url) {
        const char* scheme = std::strstr(url, "://");
        if (!scheme)
            return;
        // user:password@ before the host
        char* authority = const_cast<char*>(scheme) + 3;
        char* at = std::strchr(authority, '@');
        char* slash = std::strchr(authority, '/');
        // An "@" after the first slash belongs to the path or the query, not to the user and
        // password.
        if (at && (!slash || at < slash)) {
            char* colon = static_cast<char*>(std::memchr(authority, ':', size_t(at - authority)));
            if (colon)
                for (char* c = colon + 1; c < at; ++c, hid = true)
                    *c = '*';
        }
        // password=... in the query
        for (char* p = std::strstr(url, "password="); p; p = std::strstr(p + 1, "password=")) {
            // Only a whole parameter name counts: "oldpassword=" is passed over.
            if (p != url && p[-1] != '?' && p[-1] != '&')
                continue;
            for (char* c = p + 9; *c && *c != '&'; ++c, hid = true)
                *c = '*';
        }
    };
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--db") == 0 && i + 1 < argc)
            hide(argv[++i]);
        else if (std::strncmp(argv[i], "--db=", 5) == 0)
            hide(argv[i] + 5);
    }
    return hid;
}

} // namespace fleet
