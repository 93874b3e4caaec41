#pragma once
// A real pseudo-terminal for tests: the station opens the device path (the subordinate side), the
// test reads and writes the controlling side. The controlling side is non-blocking.

#include <QByteArray>
#include <QString>

class PtyPair
{
public:
    PtyPair();
    ~PtyPair();
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    bool ok() const { return m_master >= 0; }
    QString devicePath() const { return m_path; }
    int masterFd() const { return m_master; }

    // Writes all bytes to the controlling side.
    bool write(const QByteArray& bytes);
    // Reads what the station sent, waiting up to timeoutMs for at least `atLeast` bytes in all.
    QByteArray read(int atLeast, int timeoutMs = 2000);
    // Closes the controlling side: the station sees a hang-up.
    void closeMaster();
    // The test's own handle on the subordinate side is closed once the station has opened it,
    // so that closing the controlling side really hangs the line up.
    void closeSlave();

private:
    int m_master = -1;
    int m_slave = -1;
    QString m_path;
};
