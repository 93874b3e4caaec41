#pragma once
// The per-user settings store: text values addressed by section and key under the application
// "Velmarin Ombrel". Kept by QSettings in its native format, so the file is
// $XDG_CONFIG_HOME/Velmarin Ombrel/Velmarin Ombrel.conf (~/.config/... by default), one INI group
// per section. A missing key reads as the empty text. A value with commas typed without quotes
// (Settings=9600,n,8,1) reads back whole, as does the quoted form the store writes itself.
//
// The "Ports" section maps port numbers to devices (Com2=/dev/ttyUSB0). Only the operator edits
// it; the station reads it and never writes it.

#include "common/Failure.h"

#include <QString>

#include <memory>

class QSettings;

inline const QString kStoreApplication = QStringLiteral("Velmarin Ombrel");
inline const QString kPortsSection = QStringLiteral("Ports");

class SettingsStore
{
public:
    SettingsStore();
    ~SettingsStore();
    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;

    QString read(const QString& section, const QString& key) const;
    // Whether the file has the section at all, even with no keys in it.
    bool hasSection(const QString& section) const;
    // Creates or replaces the value and writes the file at once; fails when the file could not be
    // written (the value then stays pending and goes out with the next successful write).
    MaybeFailure write(const QString& section, const QString& key, const QString& text);

    // Device path of port n: section "Ports", key "Com<n>"; without a key, DefaultDevicePath
    // (PortMap.h).
    QString devicePathFor(int port) const;

    QString fileName() const;

private:
    std::unique_ptr<QSettings> m_settings;
};
