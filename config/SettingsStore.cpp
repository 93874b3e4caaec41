#include "config/SettingsStore.h"

#include "serial/PortMap.h"

#include <QSettings>
#include <QStringList>
#include <QVariant>

namespace {

std::unique_ptr<QSettings> openSettings()
{
    return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                       kStoreApplication, kStoreApplication);
}

QString keyPath(const QString& section, const QString& key)
{
    return section + QLatin1Char('/') + key;
}

} // namespace

SettingsStore::SettingsStore() : m_settings(openSettings()) {}

SettingsStore::~SettingsStore() = default;

QString SettingsStore::read(const QString& section, const QString& key) const
{
    const QVariant value = m_settings->value(keyPath(section, key));
    // An unquoted value with commas is parsed into a list; the station's values are single texts.
    if (value.typeId() == QMetaType::QStringList)
        return value.toStringList().join(QLatin1Char(','));
    return value.toString();
}

bool SettingsStore::hasSection(const QString& section) const
{
    return m_settings->childGroups().contains(section);
}

MaybeFailure SettingsStore::write(const QString& section, const QString& key, const QString& text)
{
    // QSettings keeps an error status for good. After a failed write a fresh instance tries the
    // file again (with the values still pending from the failed write) and reports afresh.
    if (m_settings->status() != QSettings::NoError)
        m_settings = openSettings();

    m_settings->setValue(keyPath(section, key), text);
    m_settings->sync();
    switch (m_settings->status()) {
    case QSettings::NoError:
        return std::nullopt;
    case QSettings::FormatError:
        return fail(ErrorCode::FileAccess,
                    QStringLiteral("The settings file %1 is damaged; the port settings were not "
                                   "saved. Correct or remove the file.")
                        .arg(m_settings->fileName()));
    case QSettings::AccessError:
        break;
    }
    return fail(ErrorCode::FileAccess,
                QStringLiteral("The port settings could not be saved: %1 cannot be written.")
                    .arg(m_settings->fileName()));
}

QString SettingsStore::devicePathFor(int port) const
{
    const QString path = read(kPortsSection, QStringLiteral("Com%1").arg(port)).trimmed();
    return path.isEmpty() ? DefaultDevicePath(port) : path;
}

QString SettingsStore::fileName() const
{
    return m_settings->fileName();
}
