#include "fleet/core/FieldSettings.h"

#include "fleet/core/Log.h"

#include <QSettings>

namespace fleet {

QJsonObject FieldSettings::toJson() const
{
    return QJsonObject{
        {QStringLiteral("field2"), QJsonObject{{QStringLiteral("name"), field2Name},
                                               {QStringLiteral("unit"), field2Unit},
                                               {QStringLiteral("is_speed"), field2IsSpeed}}},
        {QStringLiteral("field5"), QJsonObject{{QStringLiteral("name"), field5Name}}},
        {QStringLiteral("field6"), QJsonObject{{QStringLiteral("name"), field6Name}}},
    };
}

FieldSettings readFieldSettings(QSettings& settings)
{
    FieldSettings fields;
    settings.beginGroup(QStringLiteral("Fields"));
    auto name = [&](const char* key, QString* into) {
        const QString value = settings.value(QLatin1String(key)).toString().trimmed();
        if (!value.isEmpty())
            *into = value;
    };
    name("Field2Name", &fields.field2Name);
    name("Field5Name", &fields.field5Name);
    name("Field6Name", &fields.field6Name);
    fields.field2Unit = settings.value(QStringLiteral("Field2Unit")).toString().trimmed();
    if (settings.contains(QStringLiteral("Field2IsSpeed"))) {
        const QString value =
            settings.value(QStringLiteral("Field2IsSpeed")).toString().trimmed().toLower();
        if (value == QLatin1String("true") || value == QLatin1String("1"))
            fields.field2IsSpeed = true;
        else if (value == QLatin1String("false") || value == QLatin1String("0"))
            fields.field2IsSpeed = false;
        else
            logLine(QStringLiteral("[Fields] Field2IsSpeed=%1 is not true or false: keeping false")
                        .arg(value));
    }
    settings.endGroup();
    return fields;
}

FieldSettings loadFieldSettings()
{
    QSettings settings(QSettings::NativeFormat, QSettings::UserScope,
                       QStringLiteral("Velmarin Ombrel"), QStringLiteral("ombrel-fleet"));
    return readFieldSettings(settings);
}

} // namespace fleet
