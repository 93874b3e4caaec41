#pragma once
// [Webhooks] in the fleet's settings file: where each event is POSTed, and how.
//
//   [Webhooks]
//   Url1=https://hooks.example.net/fleet
//   Url2=http://127.0.0.1:8080/events
//   SecretFile=/etc/ombrel-fleet/webhook.secret
//   MaxOutbox=100000
//   TimeoutSeconds=10
//   CaFile=/etc/ombrel-fleet/private-ca.pem
//
// Url<N> keys are taken in the order of N; each is an absolute http or https URL. SecretFile
// (optional) holds the HMAC-SHA256 key of the X-Ombrel-Signature header, read as every secret
// file is (SecretFile.h). MaxOutbox bounds each URL's waiting events (the oldest are dropped
// beyond it, and counted). CaFile (optional) adds certificates (PEM) to the system's trusted
// ones, for a receiver with a private certificate authority; certificates are always checked.
//
// A URL may carry a secret of its own (a token in its path or query): it is never logged or
// shown, only its scheme, host and port (display), and the store keeps its digest (key).

#include "common/Failure.h"

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QString>
#include <QUrl>

class QSettings;

namespace fleet {

struct WebhookTarget
{
    QUrl url;
    QString key;     // SHA-256 of the URL's encoded form, in hex: its entries in the outbox
    QString display; // scheme://host:port, for the log and /api/health
};

struct WebhookSettings
{
    static constexpr qint64 kDefaultMaxOutbox = 100'000;
    static constexpr int kDefaultTimeoutSeconds = 10;

    QList<WebhookTarget> targets; // empty: no webhooks
    QByteArray secret;            // empty: requests are not signed
    qint64 maxOutbox = kDefaultMaxOutbox;
    int timeoutSeconds = kDefaultTimeoutSeconds;
    QList<QSslCertificate> extraCertificates;
};

// What a target is made of its URL text; a failure names the key and why.
Result<WebhookTarget> webhookTarget(const QString& key, const QString& text);

// Reads [Webhooks] from settings. A URL that is not absolute http(s), a secret or CA file that
// cannot be taken, or a number that is not a positive one is a failure (the service does not start
// with webhooks it cannot deliver as configured); a warning (a secret file others can read, a key
// it does not know) goes to the log.
Result<WebhookSettings> readWebhookSettings(QSettings& settings);
// From the fleet's own settings file ($XDG_CONFIG_HOME/Velmarin Ombrel/ombrel-fleet.conf).
Result<WebhookSettings> loadWebhookSettings();

} // namespace fleet
