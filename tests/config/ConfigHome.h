#pragma once
// A temporary config home whose settings file a test can write by hand before the store reads it.

#include "tests/support/TestDirs.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

class ConfigHome
{
public:
    // Writes the settings file as a person would type it.
    void writeFile(const QByteArray& contents) const { dirs.writeSettingsFile(contents); }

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
