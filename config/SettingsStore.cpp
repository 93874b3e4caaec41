#include "SettingsStore.h"

#include "MSComm.h"

#include <QSettings>

// Placeholder bodies: the real store replaces these.
SettingsStore::SettingsStore() : m_settings(std::make_unique<QSettings>()) {}
SettingsStore::~SettingsStore() = default;
QString SettingsStore::read(const QString&, const QString&) const { return {}; }
MaybeFailure SettingsStore::write(const QString&, const QString&, const QString&) { return std::nullopt; }
QString SettingsStore::devicePathFor(int port) const { return DefaultDevicePath(port); }
QString SettingsStore::fileName() const { return m_settings->fileName(); }
