/*
 * Moves the whole process into a temporary directory tree and back. The working directory and the
 * environment belong to the process, so the lifetimes of two objects may nest but not overlap
 * otherwise, or the wrong values are restored.
 */
#include "tests/support/TestDirs.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

TestDirs::TestDirs()
{
    m_oldCwd = QDir::currentPath();
    // qgetenv gives an empty array for an unset variable and for an empty one; the flag tells the
    // destructor which to bring back.
    m_hadConfigHome = qEnvironmentVariableIsSet("XDG_CONFIG_HOME");
    m_oldConfigHome = qgetenv("XDG_CONFIG_HOME");
    QDir().mkpath(workDir());
    QDir().mkpath(configHome());
    QDir::setCurrent(workDir());
    qputenv("XDG_CONFIG_HOME", configHome().toLocal8Bit());
    // QSettings keeps the config home it saw first; point it here for tests in one process.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, configHome());
}

TestDirs::~TestDirs()
{
    // This body runs before m_root removes the tree, so the process has left the directory by
    // then.
    QDir::setCurrent(m_oldCwd);
    if (m_hadConfigHome)
        qputenv("XDG_CONFIG_HOME", m_oldConfigHome);
    else
        qunsetenv("XDG_CONFIG_HOME");
}

QString TestDirs::workDir() const
{
    return m_root.path() + QStringLiteral("/work");
}
QString TestDirs::configHome() const
{
    return m_root.path() + QStringLiteral("/config");
}

QString TestDirs::settingsFile() const
{
    return configHome() + QStringLiteral("/Velmarin Ombrel/Velmarin Ombrel.conf");
}

bool TestDirs::writeSettingsFile(const QByteArray& contents) const
{
    QDir().mkpath(QFileInfo(settingsFile()).path());
    QFile file(settingsFile());
    // A short write counts as a failure too.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(contents) == contents.size();
}

QByteArray TestDirs::readWorkFile(const QString& name) const
{
    QFile file(workDir() + QLatin1Char('/') + name);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

bool TestDirs::workFileExists(const QString& name) const
{
    return QFile::exists(workDir() + QLatin1Char('/') + name);
}
