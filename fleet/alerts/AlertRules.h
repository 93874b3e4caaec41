#pragma once
// What raises an event, from the [Alerts] section of the fleet's settings file, with [Fields]
// (FieldSettings.h) saying whether field 2 is a speed:
//
//   [Alerts]
//   Status5=P
//   Status6=SB,SD           field 6 values that start an event while a report carries them
//   SB=Alarm                the name shown for a value (the value itself without one)
//   SD=Distress
//   Colours=SB:#d32f2f,SD:#ff9800   the page draws a vehicle in this state larger, in the colour
//   SpeedLimit=80           field 2 above it starts a speed event (only with Field2IsSpeed=true)
//   SpeedEndPercent=90      ... and below this share of the limit ends it
//   FenceMarginMeters=10    inside by more than this to enter, outside by more to leave
//
// A value that cannot be taken keeps the default and is logged.

#include "fleet/core/FieldSettings.h"

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>

class QSettings;

namespace fleet {

struct StatusRule
{
    QString value;
    QString name;   // the value itself when none is set
    QString colour; // "#rrggbb"
};

struct AlertRules
{
    static constexpr const char* kDefaultAlarmColour = "#c62828";

    QList<StatusRule> status5;        // field 5's values
    QList<StatusRule> status6;        // field 6's values
    std::optional<double> speedLimit; // none: no speed events
    double speedEndPercent = 90;
    double fenceMarginM = 10;
    FieldSettings fields;
    // The ages after which a silent vehicle is stale and offline (the service's thresholds).
    double staleMinutes = 5;
    double offlineMinutes = 60;

    // The rule a field's text matches (trimmed, exactly), or none.
    const StatusRule* match(int field, const QString& text) const;
    bool speedEvents() const { return fields.field2IsSpeed && speedLimit.has_value(); }

    // For the page: {"status5":[{value,name,colour}],"status6":[..],"speed_limit":..|null,
    // "fence_margin_m":..}.
    QJsonObject toJson() const;
};

AlertRules readAlertRules(QSettings& settings, const FieldSettings& fields);
// From the fleet's own settings file, with its [Fields].
AlertRules loadAlertRules();

} // namespace fleet
