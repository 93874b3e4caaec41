#pragma once
// A temporary config home whose settings file a test can write by hand before the store reads it.

#include "TestDirs.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

class ConfigHome
{
public:
    ConfigHome()
    {
        // QSettings looks XDG_CONFIG_HOME up only once per process; point it at this test's
        // folder so that several tests can share one process.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dirs.configHome());
    }

    // Writes the settings file as a person would type it.
    void writeFile(const QByteArray& contents) const
    {
        QDir().mkpath(QFileInfo(dirs.settingsFile()).path());
        QFile file(dirs.settingsFile());
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            file.write(contents);
    }

    QByteArray fileContents() const
    {
        QFile file(dirs.settingsFile());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // The file as another program would read it, independent of the store under test.
    QVariant storedValue(const QString& key) const
    {
        return QSettings(dirs.settingsFile(), QSettings::IniFormat).value(key);
    }

    TestDirs dirs;
};
