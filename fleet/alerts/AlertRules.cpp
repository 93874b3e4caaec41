/*
 * Turns the [Alerts] settings into an AlertRules and finds the rule that a field's text matches.
 * The colours are read before the status values, because each StatusRule takes its colour as it is
 * built. An entry that cannot be used is logged and skipped or left at its default, so one bad
 * line does not stop the rest. The ages for stale and offline are not read here and keep the
 * struct's defaults.
 */
#include "fleet/alerts/AlertRules.h"

#include "fleet/core/Log.h"

#include <QJsonArray>
#include <QRegularExpression>
#include <QSettings>

namespace fleet {

namespace {

// QSettings reads an unquoted "a,b" as a list; either way the same text.
QString joined(const QVariant& value)
{
    return value.typeId() == QMetaType::QStringList ? value.toStringList().join(QLatin1Char(','))
                                                    : value.toString();
}

QJsonArray rulesJson(const QList<StatusRule>& rules)
{
    QJsonArray out;
    for (const StatusRule& r : rules)
        out.append(QJsonObject{{QStringLiteral("value"), r.value},
                               {QStringLiteral("name"), r.name},
                               {QStringLiteral("colour"), r.colour}});
    return out;
}

} // namespace

// A field other than 5 is looked up among field 6's values. The first equal value wins and case
// counts: " SB " matches SB, "sb" does not. The pointer leads into this object's own list, so it
// is good only until that list changes.
const StatusRule* AlertRules::match(int field, const QString& text) const
{
    const QList<StatusRule>& rules = field == 5 ? status5 : status6;
    if (rules.isEmpty())
        return nullptr;
    const QString value = text.trimmed();
    for (const StatusRule& r : rules)
        if (r.value == value)
            return &r;
    return nullptr;
}

QJsonObject AlertRules::toJson() const
{
    // The limit is also null when one is set but field 2 is not a speed, since speedEvents() wants
    // both.
    return QJsonObject{
        {QStringLiteral("status5"), rulesJson(status5)},
        {QStringLiteral("status6"), rulesJson(status6)},
        {QStringLiteral("speed_limit"),
         speedEvents() ? QJsonValue(*speedLimit) : QJsonValue(QJsonValue::Null)},
        {QStringLiteral("fence_margin_m"), fenceMarginM},
    };
}

AlertRules readAlertRules(QSettings& settings, const FieldSettings& fields)
{
    AlertRules rules;
    rules.fields = fields;
    settings.beginGroup(QStringLiteral("Alerts"));
    QHash<QString, QString> colours;
    static const QRegularExpression colourForm(QStringLiteral("^#[0-9a-fA-F]{6}$"));
    for (const QString& pair : joined(settings.value(QStringLiteral("Colours")))
                                   .split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        // SB:#d32f2f splits at index 2 into SB and #d32f2f. Without a colon, left(-1) gives the
        // whole text, and the test on colon below refuses the pair.
        const qsizetype colon = pair.indexOf(QLatin1Char(':'));
        const QString value = pair.left(colon).trimmed();
        const QString colour = colon < 0 ? QString() : pair.mid(colon + 1).trimmed();
        if (colon < 0 || value.isEmpty() || !colourForm.match(colour).hasMatch()) {
            logLine(QStringLiteral("[Alerts] Colours: %1 is not VALUE:#rrggbb; left out")
                        .arg(pair.trimmed()));
            continue;
        }
        // A value listed twice keeps its last colour.
        colours.insert(value, colour);
    }
    auto values = [&](const char* key, QList<StatusRule>* into) {
        for (const QString& part : joined(settings.value(QLatin1String(key)))
                                       .split(QLatin1Char(','), Qt::SkipEmptyParts)) {
            const QString value = part.trimmed();
            if (value.isEmpty())
                continue;
            // The group is still open, so for the value SB this reads the key SB of [Alerts].
            QString name = settings.value(value).toString().trimmed();
            if (name.isEmpty())
                name = value;
            into->append({value, name,
                          colours.value(value, QLatin1String(AlertRules::kDefaultAlarmColour))});
        }
    };
    values("Status5", &rules.status5);
    values("Status6", &rules.status6);
    auto number = [&](const char* key, double low, double high) -> std::optional<double> {
        if (!settings.contains(QLatin1String(key)))
            return std::nullopt;
        bool ok = false;
        const double value = settings.value(QLatin1String(key)).toString().trimmed().toDouble(&ok);
        // A NaN fails both comparisons and is refused like a number out of range.
        if (ok && value >= low && value <= high)
            return value;
        logLine(QStringLiteral("[Alerts] %1=%2 is not a number from %3 to %4: keeping the default")
                    .arg(QLatin1String(key), settings.value(QLatin1String(key)).toString())
                    .arg(low)
                    .arg(high));
        return std::nullopt;
    };
    if (auto limit = number("SpeedLimit", 1, 100'000))
        rules.speedLimit = *limit;
    if (auto percent = number("SpeedEndPercent", 1, 100))
        rules.speedEndPercent = *percent;
    if (auto margin = number("FenceMarginMeters", 0, 10'000))
        rules.fenceMarginM = *margin;
    // The caller gets its settings back outside the group; otherwise its next keys would be looked
    // up under Alerts.
    settings.endGroup();
    if (rules.speedLimit && !fields.field2IsSpeed)
        logLine(QStringLiteral("[Alerts] SpeedLimit is set but [Fields] Field2IsSpeed is not "
                               "true: no speed events"));
    return rules;
}

AlertRules loadAlertRules()
{
    QSettings settings(QSettings::NativeFormat, QSettings::UserScope,
                       QStringLiteral("Velmarin Ombrel"), QStringLiteral("ombrel-fleet"));
    // readFieldSettings runs before readAlertRules opens its group, as arguments are evaluated
    // before the call.
    return readAlertRules(settings, readFieldSettings(settings));
}

} // namespace fleet
