#pragma once
// A private PostgreSQL server for one test process: initdb into a temporary folder, listening only
// on a Unix socket in that folder (no TCP), stopped and removed when the process ends. Debian keeps
// initdb and pg_ctl in /usr/lib/postgresql/<version>/bin; initdb refuses to run as root, so as root
// the server runs as the "postgres" user (runuser), with a superuser role named after the test's
// own user so that "postgresql:///db?host=<folder>" connects without naming a user.

#include <QString>

class PgCluster
{
public:
    // The shared cluster of this process, started on first use; null when PostgreSQL is missing
    // (why() says what was missing).
    static PgCluster* shared();
    static QString why();

    ~PgCluster();

    QString socketDir() const { return m_dir; }
    // A new empty database on the cluster; its --db URL.
    QString createDatabase();
    bool stop();
    bool start();
    // Stops (SIGSTOP) and resumes (SIGCONT) the server and all its processes: a server that keeps
    // its connections open and never answers, as a paused virtual machine or a cut network does.
    bool pause();
    bool resume();

private:
    PgCluster() = default;
    bool init();
    int run(const QString& command) const; // through the shell, as the server's user

    QString m_dir;
    QString m_bin;
    bool m_asPostgres = false;
    bool m_running = false;
    bool m_paused = false;
    int m_databases = 0;
};
