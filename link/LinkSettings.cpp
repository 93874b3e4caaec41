/*
 * Reads the fleet section of the settings and checks each value before a link may use it.
 * ReadFleetLinkSettings goes through URL, name and token in turn and returns the first failure, so
 * the token file is opened only once the other two have passed. Its result has three states:
 * nothing without the section, a failure, or complete settings. The checks keep no state and hand
 * back the cleaned value, not the raw one.
 */
#include "link/LinkSettings.h"

#include "config/SettingsStore.h"

#include <QFile>
#include <QSslSocket>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr qsizetype kMaxTokenBytes = 4096;
constexpr qsizetype kMaxNameLength = 64;

Failure settingFailure(const QString& text)
{
    return Failure{ErrorCode::InvalidPropertyValue, text};
}

// Shows the permission bits in octal with a leading 0: the mask drops the file type, so a regular
// file's 0100640 appears as 0640.
QString modeText(mode_t mode)
{
    return QStringLiteral("0%1").arg(mode & 07777, 3, 8, QLatin1Char('0'));
}

} // namespace

Result<QUrl> CheckFleetUrl(const QString& text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return settingFailure(QStringLiteral("[Fleet] has no Url= (ws://host:port/api/station)"));
    // StrictMode makes a malformed address invalid, where QUrl's default mode would try to repair
    // it.
    const QUrl url(trimmed, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    const QString shown = url.toDisplayString(QUrl::RemoveUserInfo);
    if (!url.isValid() || (scheme != QLatin1String("ws") && scheme != QLatin1String("wss")) ||
        url.host().isEmpty())
        return settingFailure(QStringLiteral("[Fleet] Url=%1 is not a ws:// or wss:// address "
                                             "with a host (ws://host:port/api/station)")
                                  .arg(shown.isEmpty() ? trimmed : shown));
    // Tested here so that a missing TLS library shows up as a settings failure before any
    // connection is tried; a ws address does not need it.
    if (scheme == QLatin1String("wss") && !QSslSocket::supportsSsl())
        return settingFailure(
            QStringLiteral("[Fleet] Url=%1 needs TLS, which this system's Qt cannot provide")
                .arg(shown));
    return url;
}

Result<QByteArray> ReadTokenFile(const QString& path)
{
    if (path.trimmed().isEmpty())
        return settingFailure(QStringLiteral("[Fleet] has no TokenFile= (the station's token)"));
    const QByteArray name = QFile::encodeName(path);
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, which fstat can then
    // refuse. O_NOCTTY keeps a terminal from becoming the controlling one, and O_CLOEXEC keeps the
    // descriptor out of programs started later. Type and mode are tested on this descriptor, so
    // they belong to the very file that is read, even if the path is replaced meanwhile.
    const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return Failure{ErrorCode::FileAccess,
                       QStringLiteral("cannot read the fleet token file %1: %2")
                           .arg(path, QString::fromLocal8Bit(std::strerror(errno)))};
    struct stat st
    {
    };
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return Failure{ErrorCode::FileAccess,
                       QStringLiteral("the fleet token file %1 is not a regular file").arg(path)};
    }
    // The token lets whoever holds it put frames on the radio line: a file that other users can
    // read or change is refused, as ssh refuses such a key.
    if (st.st_mode & (S_IRWXG | S_IRWXO)) {
        ::close(fd);
        return Failure{ErrorCode::FileAccess,
                       QStringLiteral("the fleet token file %1 is open to other users (mode %2): "
                                      "chmod 600 %1")
                           .arg(path, modeText(st.st_mode))};
    }
    QByteArray bytes;
    char buffer[1024];
    ssize_t n = 0;
    // Stops once the limit is passed, so a huge file costs at most 4096 + 1024 bytes of memory. n
    // keeps the last result of read: negative after the loop means an error, zero the end of the
    // file.
    while (bytes.size() <= kMaxTokenBytes && (n = ::read(fd, buffer, sizeof buffer)) > 0)
        bytes.append(buffer, n);
    ::close(fd);
    if (n < 0)
        return Failure{ErrorCode::FileAccess,
                       QStringLiteral("cannot read the fleet token file %1").arg(path)};
    // Comes before the length test, so a token of exactly 4096 bytes followed by LF still passes.
    // Only one line end goes: "abc\n\n" keeps an LF and is refused below.
    if (bytes.endsWith('\n'))
        bytes.chop(bytes.endsWith("\r\n") ? 2 : 1);
    if (bytes.size() > kMaxTokenBytes)
        return Failure{ErrorCode::FileAccess,
                       QStringLiteral("the fleet token file %1 is longer than %2 bytes")
                           .arg(path)
                           .arg(kMaxTokenBytes)};
    if (bytes.isEmpty())
        return Failure{ErrorCode::FileAccess,
                       QStringLiteral("the fleet token file %1 is empty").arg(path)};
    for (char c : bytes) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8
        // letters would count as control characters.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return Failure{ErrorCode::FileAccess,
                           QStringLiteral("the fleet token file %1 holds more than one line or a "
                                          "control character")
                               .arg(path)};
    }
    // Decoding replaces invalid sequences with U+FFFD, so bytes that were not UTF-8 come back
    // different.
    if (QString::fromUtf8(bytes).toUtf8() != bytes)
        return Failure{ErrorCode::FileAccess,
                       QStringLiteral("the fleet token file %1 is not UTF-8 text").arg(path)};
    return bytes;
}

Result<QString> CheckStationName(const QString& name)
{
    // Blanks at the ends are dropped before the tests, so a tab after the name does no harm while
    // one inside it is refused. The length counts UTF-16 units of what remains.
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty())
        return settingFailure(QStringLiteral("[Fleet] has no Name= (the station's name)"));
    bool control = false;
    for (QChar c : trimmed)
        control = control || c.unicode() < 0x20 || (c.unicode() >= 0x7f && c.unicode() <= 0x9f);
    if (control || trimmed.size() > kMaxNameLength)
        return settingFailure(QStringLiteral("[Fleet] Name= must be 1 to %1 characters without "
                                             "control characters")
                                  .arg(kMaxNameLength));
    return trimmed;
}

std::optional<Result<FleetLinkSettings>> ReadFleetLinkSettings(const SettingsStore& store)
{
    if (!store.hasSection(kFleetSection))
        return std::nullopt;
    const Result<QUrl> url = CheckFleetUrl(store.read(kFleetSection, QStringLiteral("Url")));
    if (!url)
        return Result<FleetLinkSettings>(url.failure());
    const Result<QString> name =
        CheckStationName(store.read(kFleetSection, QStringLiteral("Name")));
    if (!name)
        return Result<FleetLinkSettings>(name.failure());
    // ReadTokenFile opens the path exactly as given and trims only to see whether it is empty, so
    // stray blanks have to go here.
    const Result<QByteArray> token =
        ReadTokenFile(store.read(kFleetSection, QStringLiteral("TokenFile")).trimmed());
    if (!token)
        return Result<FleetLinkSettings>(token.failure());
    return Result<FleetLinkSettings>(FleetLinkSettings{url.value(), token.value(), name.value()});
}
