#pragma once
// The station's link to the fleet service as its settings file describes it: the section
// "Fleet" of the station's own settings (SettingsStore.h), with
//   Url=ws://host:port/api/station   (or wss://...)
//   TokenFile=/path/to/the/token     (the station's token; mode 0600, as every secret file)
//   Name=Harbour                     (the name the fleet knows the station by)
// Without the section there is no link, and nothing of the station changes. With it, a missing
// key, a URL that is not ws:// or wss:// with a host, or a token file that is missing, empty, not
// a regular file or open to other users (readable or writable by group or others) keeps the link
// from starting: the reason names the setting and the fix, never the token.

#include "common/Failure.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <optional>

class SettingsStore;

inline const QString kFleetSection = QStringLiteral("Fleet");

struct FleetLinkSettings
{
    QUrl url;
    QByteArray token; // the token file's content without its one trailing line end
    QString name;
};

// Nothing when the settings file has no "Fleet" section; otherwise the settings or why the link
// cannot start.
std::optional<Result<FleetLinkSettings>> ReadFleetLinkSettings(const SettingsStore& store);

// The parts on their own, for the tests and for the reader above.
Result<QUrl> CheckFleetUrl(const QString& text);
Result<QByteArray> ReadTokenFile(const QString& path);
Result<QString> CheckStationName(const QString& name);
