/*
 * Runs a throwaway PostgreSQL server by calling its command line tools through the shell. The
 * first call of shared() builds the one cluster: init() finds the tools, makes the folder, runs
 * initdb and then start(), and leaves the reason in a file-wide string when a step fails. Tests
 * then ask for databases by number, or stop, start, pause and resume the server. The flags for
 * running and paused tell the destructor what it has to undo before it deletes the folder.
 */
#include "tests/fleet/support/PgCluster.h"

#include <QDir>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>

#include <cstdlib>
#include <memory>
#include <pwd.h>
#include <unistd.h>

namespace {
QString g_why;
}

PgCluster* PgCluster::shared()
{
    // Built once, even when init() fails: the null is kept and later calls do not try again. As a
    // static it is destroyed at normal process exit, which is what stops the server.
    static std::unique_ptr<PgCluster> cluster = [] {
        std::unique_ptr<PgCluster> c(new PgCluster);
        if (!c->init())
            c.reset();
        return c;
    }();
    return cluster.get();
}

QString PgCluster::why()
{
    return g_why;
}

int PgCluster::run(const QString& command) const
{
    // The command is wrapped in single quotes, so it must hold none itself; start() puts its
    // server options in double quotes for that reason.
    const QString full =
        m_asPostgres ? QStringLiteral("runuser -u postgres -- sh -c '%1'").arg(command) : command;
    return std::system(full.toLocal8Bit().constData());
}

bool PgCluster::init()
{
    // The first version found wins, so 15 is taken even where 16 is installed too.
    for (const QString& version :
         {QStringLiteral("15"), QStringLiteral("16"), QStringLiteral("14"), QStringLiteral("13")}) {
        const QString bin = QStringLiteral("/usr/lib/postgresql/%1/bin").arg(version);
        if (QFile::exists(bin + QStringLiteral("/initdb"))) {
            m_bin = bin;
            break;
        }
    }
    if (m_bin.isEmpty()) {
        g_why = QStringLiteral("PostgreSQL (initdb) is not installed");
        return false;
    }
    if (!QSqlDatabase::isDriverAvailable(QStringLiteral("QPSQL"))) {
        g_why = QStringLiteral("the Qt PostgreSQL driver is not installed");
        return false;
    }
    m_asPostgres = ::geteuid() == 0;
    // Short: the socket path (folder + "/.s.PGSQL.5432") must stay under 108 bytes.
    char tmpl[] = "/tmp/ofpg.XXXXXX";
    // mkdtemp writes the real name over the X's in tmpl, which is why it is a writable array.
    if (!::mkdtemp(tmpl)) {
        g_why = QStringLiteral("mkdtemp failed");
        return false;
    }
    m_dir = QString::fromLocal8Bit(tmpl);
    if (m_asPostgres) {
        const passwd* pg = ::getpwnam("postgres");
        // mkdtemp gives the folder to its creator alone, so postgres must own it before initdb can
        // write there.
        if (!pg || ::chown(tmpl, pg->pw_uid, pg->pw_gid) != 0) {
            g_why = QStringLiteral("no postgres user to run the server");
            return false;
        }
    }
    const passwd* me = ::getpwuid(::geteuid());
    const QString role = QString::fromLocal8Bit(me ? me->pw_name : "root");
    if (run(QStringLiteral("%1/initdb -D %2/data -A trust -U %3 --no-sync -E UTF8 >%2/initdb.log "
                           "2>&1")
                .arg(m_bin, m_dir, role)) != 0) {
        g_why = QStringLiteral("initdb failed (see %1/initdb.log)").arg(m_dir);
        return false;
    }
    if (!start()) {
        g_why = QStringLiteral("the server did not start (see %1/server.log)").arg(m_dir);
        return false;
    }
    return true;
}

bool PgCluster::start()
{
    // With -w, pg_ctl returns once the server accepts connections or 30 seconds have passed, so
    // callers can connect straight after a true result.
    m_running = run(QStringLiteral("%1/pg_ctl -D %2/data -w -t 30 -l %2/server.log -o \"-c "
                                   "listen_addresses= -k %2 -c fsync=off\" start >/dev/null")
                        .arg(m_bin, m_dir)) == 0;
    return m_running;
}

bool PgCluster::stop()
{
    const bool ok = run(QStringLiteral("%1/pg_ctl -D %2/data -w -m fast stop >/dev/null 2>&1")
                            .arg(m_bin, m_dir)) == 0;
    m_running = false;
    return ok;
}

namespace {

bool signalServer(const QString& dataDir, const char* signal)
{
    QFile pidFile(dataDir + QStringLiteral("/postmaster.pid"));
    if (!pidFile.open(QIODevice::ReadOnly))
        return false;
    // The first line of postmaster.pid is the process id of the main server process.
    const QByteArray pid = pidFile.readLine().trimmed();
    if (pid.isEmpty())
        return false;
    // The children first, so none of them is started or reaped by a postmaster in between.
    const QByteArray command =
        QByteArray("pkill -") + signal + " -P " + pid + "; kill -" + signal + " " + pid;
    // The status is that of the last command, the kill of the postmaster; a pkill that finds no
    // children does not count as a failure.
    return std::system(command.constData()) == 0;
}

} // namespace

bool PgCluster::pause()
{
    m_paused = signalServer(m_dir + QStringLiteral("/data"), "STOP");
    return m_paused;
}

bool PgCluster::resume()
{
    const bool ok = signalServer(m_dir + QStringLiteral("/data"), "CONT");
    m_paused = false;
    return ok;
}

PgCluster::~PgCluster()
{
    // A server halted by SIGSTOP cannot act on a shutdown request, so it has to run again before
    // stop().
    if (m_paused)
        resume();
    if (m_running)
        stop();
    if (!m_dir.isEmpty())
        QDir(m_dir).removeRecursively();
}

QString PgCluster::createDatabase()
{
    const QString name = QStringLiteral("fleet_test_%1").arg(++m_databases);
    {
        // The inner block ends the lives of the connection and the query before removeDatabase(),
        // which needs the connection to be out of use.
        QSqlDatabase admin =
            QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("pg-cluster-admin"));
        admin.setHostName(m_dir);
        admin.setDatabaseName(QStringLiteral("postgres"));
        if (admin.open()) {
            QSqlQuery query(admin);
            query.exec(QStringLiteral("CREATE DATABASE %1").arg(name));
            admin.close();
        }
    }
    QSqlDatabase::removeDatabase(QStringLiteral("pg-cluster-admin"));
    return QStringLiteral("postgresql:///%1?host=%2").arg(name, m_dir);
}
