/*
 * Turns the [Webhooks] group of a QSettings into a checked WebhookSettings value, or into a
 * Failure at the first entry that cannot be used. loadWebhookSettings opens the user's settings
 * and hands them to readWebhookSettings, which orders the Url keys, builds targets through
 * webhookTarget, then reads the two numbers, the secret file and the CA file. Unknown keys and
 * secret file warnings go to the log and do not stop the reading. No state is kept between calls.
 */
#include "fleet/webhooks/WebhookSettings.h"

#include "fleet/core/Log.h"
#include "fleet/core/SecretFile.h"

#include <QCryptographicHash>
#include <QFile>
#include <QRegularExpression>
#include <QSettings>

#include <algorithm>

namespace fleet {

namespace {

Failure settingsFailure(const QString& text)
{
    return Failure{ErrorCode::InvalidPropertyValue, QStringLiteral("[Webhooks] ") + text};
}

// A value a person typed with commas and no quotes reads back as a list.
QString text(const QVariant& value)
{
    return value.typeId() == QMetaType::QStringList ? value.toStringList().join(QLatin1Char(','))
                                                    : value.toString();
}

} // namespace

Result<WebhookTarget> webhookTarget(const QString& key, const QString& value)
{
    // StrictMode refuses a malformed URL where the default mode would try to repair it, so spaces
    // around the value are trimmed first.
    const QUrl url(value.trimmed(), QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.isRelative() || url.host().isEmpty() ||
        (scheme != QStringLiteral("http") && scheme != QStringLiteral("https")))
        // The text itself may hold a secret: only its key is named.
        return settingsFailure(QStringLiteral("%1 is not an absolute http or https URL").arg(key));
    WebhookTarget target;
    target.url = url;
    target.key = QString::fromLatin1(
        QCryptographicHash::hash(url.toEncoded(), QCryptographicHash::Sha256).toHex());
    const int defaultPort = scheme == QStringLiteral("https") ? 443 : 80;
    const QString host = url.host().contains(QLatin1Char(':'))
                             ? QLatin1Char('[') + url.host() + QLatin1Char(']')
                             : url.host();
    target.display = QStringLiteral("%1://%2:%3").arg(scheme, host).arg(url.port(defaultPort));
    return target;
}

Result<WebhookSettings> readWebhookSettings(QSettings& settings)
{
    WebhookSettings out;
    settings.beginGroup(QStringLiteral("Webhooks"));
    const QStringList keys = settings.childKeys();
    // The group must be closed before value() is used: it looks up full paths, and inside the
    // group Url1 would be sought as Webhooks/Webhooks/Url1.
    settings.endGroup();
    auto value = [&](const QString& key) {
        return text(settings.value(QStringLiteral("Webhooks/") + key));
    };
    // Six digits at most keep toInt() in range; Url1234567 does not match and is logged as an
    // unknown key.
    static const QRegularExpression urlKey(QStringLiteral("^Url([0-9]{1,6})$"),
                                           QRegularExpression::CaseInsensitiveOption);
    QList<std::pair<int, QString>> urls;
    for (const QString& key : keys) {
        const QRegularExpressionMatch match = urlKey.match(key);
        if (match.hasMatch())
            urls.append({match.captured(1).toInt(), key});
        else if (key.compare(QStringLiteral("SecretFile"), Qt::CaseInsensitive) != 0 &&
                 key.compare(QStringLiteral("MaxOutbox"), Qt::CaseInsensitive) != 0 &&
                 key.compare(QStringLiteral("TimeoutSeconds"), Qt::CaseInsensitive) != 0 &&
                 key.compare(QStringLiteral("CaFile"), Qt::CaseInsensitive) != 0)
            logLine(QStringLiteral("warning: [Webhooks] has a key it does not know: %1").arg(key));
    }
    // Sorts by number first, so Url2 comes before Url10, which the order of the key texts would
    // reverse.
    std::sort(urls.begin(), urls.end());
    for (const auto& [number, key] : std::as_const(urls)) {
        const QString url = value(key);
        // An empty value skips the entry, so a URL can be blanked without renumbering the others.
        if (url.trimmed().isEmpty())
            continue;
        Result<WebhookTarget> target = webhookTarget(key, url);
        if (!target)
            return target.failure();
        // Compares digests, since two targets with one key would lay claim to the same outbox
        // entries.
        const bool twice =
            std::any_of(out.targets.cbegin(), out.targets.cend(),
                        [&](const WebhookTarget& t) { return t.key == target.value().key; });
        if (twice)
            return settingsFailure(QStringLiteral("%1 names a URL given before").arg(key));
        out.targets.append(target.value());
    }
    // Empty or absent gives the fallback; 0, -5, 10x or anything above most is a failure. The
    // message quotes at most 40 characters of the entry.
    auto number = [&](const QString& key, qint64 fallback, qint64 most) -> Result<qint64> {
        const QString entry = value(key).trimmed();
        if (entry.isEmpty())
            return fallback;
        bool ok = false;
        const qint64 n = entry.toLongLong(&ok);
        if (!ok || n <= 0 || n > most)
            return settingsFailure(QStringLiteral("%1=%2 is not a number from 1 to %3")
                                       .arg(key, entry.left(40))
                                       .arg(most));
        return n;
    };
    const Result<qint64> maxOutbox =
        number(QStringLiteral("MaxOutbox"), WebhookSettings::kDefaultMaxOutbox, 100'000'000);
    if (!maxOutbox)
        return maxOutbox.failure();
    out.maxOutbox = maxOutbox.value();
    const Result<qint64> timeout =
        number(QStringLiteral("TimeoutSeconds"), WebhookSettings::kDefaultTimeoutSeconds, 3600);
    if (!timeout)
        return timeout.failure();
    // The limit of 3600 above makes this narrowing to int lossless.
    out.timeoutSeconds = int(timeout.value());

    const QString secretFile = value(QStringLiteral("SecretFile")).trimmed();
    if (!secretFile.isEmpty()) {
        QString warning;
        const Result<QByteArray> secret =
            readSecretFile(secretFile, QStringLiteral("webhook secret file"), &warning);
        if (!secret)
            return settingsFailure(secret.failure().description);
        if (!warning.isEmpty())
            logLine(QStringLiteral("warning: %1").arg(warning));
        out.secret = secret.value();
        // An empty secret means unsigned requests in WebhookSettings, so an empty file has to fail
        // here or signing would be switched off silently.
        if (out.secret.isEmpty())
            return settingsFailure(
                QStringLiteral("the webhook secret file %1 holds no secret").arg(secretFile));
    }
    const QString caFile = value(QStringLiteral("CaFile")).trimmed();
    if (!caFile.isEmpty()) {
        QFile file(caFile);
        if (!file.open(QIODevice::ReadOnly))
            return settingsFailure(
                QStringLiteral("cannot read CaFile %1: %2").arg(caFile, file.errorString()));
        // Reads at most 8 MiB. fromData returns an empty list when it finds no PEM certificate,
        // which the check below turns into a failure.
        out.extraCertificates = QSslCertificate::fromData(file.read(8 << 20), QSsl::Pem);
        if (out.extraCertificates.isEmpty())
            return settingsFailure(
                QStringLiteral("CaFile %1 holds no PEM certificate").arg(caFile));
    }
    return out;
}

Result<WebhookSettings> loadWebhookSettings()
{
    QSettings settings(QSettings::NativeFormat, QSettings::UserScope,
                       QStringLiteral("Velmarin Ombrel"), QStringLiteral("ombrel-fleet"));
    return readWebhookSettings(settings);
}

} // namespace fleet
