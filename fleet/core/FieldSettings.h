#pragma once
// What the report fields mean, for every feature that names or uses them (the page's headers, the
// alerts, the day reports): the [Fields] section of the fleet's settings file.
//
//   [Fields]
//   Field2Name=Speed
//   Field2Unit=km/h
//   Field2IsSpeed=true
//   Field5Name=Status
//   Field6Name=Mode
//
// Absent keys keep the defaults below; a blank name keeps its default too.

#include <QJsonObject>
#include <QString>

class QSettings;

namespace fleet {

struct FieldSettings
{
    QString field2Name = QStringLiteral("Field 2");
    QString field2Unit;          // empty: none shown
    bool field2IsSpeed = false;  // field 2 is a speed in km/h (alerts, reports)
    QString field5Name = QStringLiteral("Status 1");
    QString field6Name = QStringLiteral("Status 2");

    // {"field2":{"name":..,"unit":..,"is_speed":..},"field5":{"name":..},"field6":{"name":..}}
    QJsonObject toJson() const;
};

// Reads [Fields] from `settings`; a value it cannot take (Field2IsSpeed that is not true or false)
// keeps the default and is logged.
FieldSettings readFieldSettings(QSettings& settings);
// From the fleet's own settings file ($XDG_CONFIG_HOME/Velmarin Ombrel/ombrel-fleet.conf).
FieldSettings loadFieldSettings();

} // namespace fleet
