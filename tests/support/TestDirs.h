#pragma once
// A temporary working directory and config home for one test: the process's working directory
// and XDG_CONFIG_HOME point into it while the object lives, and are restored afterwards.

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

class TestDirs
{
public:
    TestDirs();
    ~TestDirs();

    QString workDir() const;
    QString configHome() const;
    // Path of the station's settings file under the temporary config home.
    QString settingsFile() const;
    // Writes the settings file as a person would type it, creating its folder.
    bool writeSettingsFile(const QByteArray& contents) const;
    // Bytes of a file in the working directory (empty when it does not exist).
    QByteArray readWorkFile(const QString& name) const;
    bool workFileExists(const QString& name) const;

private:
    QTemporaryDir m_root;
    QString m_oldCwd;
    QByteArray m_oldConfigHome;
    bool m_hadConfigHome = false;
};
