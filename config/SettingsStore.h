#pragma once
// The per-user settings store: text values addressed by section and key under the application
// "Velmarin Ombrel". Kept by QSettings in $XDG_CONFIG_HOME/Velmarin Ombrel/Velmarin Ombrel.conf.
// A missing key reads as the empty text. A value with commas typed without quotes
// (Settings=9600,n,8,1) reads back whole.

#include "Failure.h"

#include <QString>

#include <memory>

class QSettings;

class SettingsStore
{
public:
    SettingsStore();
    ~SettingsStore();

    QString read(const QString& section, const QString& key) const;
    MaybeFailure write(const QString& section, const QString& key, const QString& text);

    // Device path of port n: section "Ports", key "Com<n>"; without a key, /dev/ttyS<n-1>.
    QString devicePathFor(int port) const;

    QString fileName() const;

private:
    std::unique_ptr<QSettings> m_settings;
};
