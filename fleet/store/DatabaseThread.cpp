#include "fleet/store/DatabaseThread.h"

#include "fleet/store/Store.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QMutexLocker>
#include <QThread>

#include <QFile>

#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>

namespace fleet {

namespace {

qint64 monotonicMs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

} // namespace

QString fileIdentity(const QString& path)
{
    struct stat st
    {
    };
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return {};
    return QStringLiteral("%1:%2").arg(st.st_dev).arg(st.st_ino);
}

DatabaseThread::DatabaseThread(DatabaseLocation location, const QString& name, QObject* parent)
    : QObject(parent), m_location(std::move(location)), m_thread(new QThread),
      m_context(new QObject)
{
    m_thread->setObjectName(name);
    m_context->moveToThread(m_thread);
    m_thread->start();
    if (m_location.kind == DatabaseLocation::Kind::Postgresql) {
        m_watchdog.setInterval(1000);
        connect(&m_watchdog, &QTimer::timeout, this, &DatabaseThread::checkStatements);
        m_watchdog.start();
    }
}

DatabaseThread::~DatabaseThread()
{
    stop(kStopWaitMs);
}

std::shared_ptr<DatabaseThread::Ticket>
DatabaseThread::post(std::function<void(Store*, const QString&)> work)
{
    auto ticket = std::make_shared<Ticket>();
    if (m_stopped)
        return ticket;
    QMetaObject::invokeMethod(m_context, [this, ticket, work = std::move(work)] {
        if (ticket->cancelled) {
            work(nullptr, QStringLiteral("cancelled"));
            return;
        }
        QString failure;
        Store* store = openStore(&failure);
        {
            QMutexLocker lock(&m_lock);
            m_running = ticket.get();
        }
        work(ticket->cancelled ? nullptr : store,
             ticket->cancelled ? QStringLiteral("cancelled") : failure);
        QMutexLocker lock(&m_lock);
        m_running = nullptr;
    });
    return ticket;
}

void DatabaseThread::cancel(const std::shared_ptr<Ticket>& ticket)
{
    if (!ticket)
        return;
    ticket->cancelled = true;
    QMutexLocker lock(&m_lock);
    if (m_running == ticket.get() && m_store)
        m_store->interrupt();
}

Store* DatabaseThread::openStore(QString* failure)
{
    if (m_store)
        return m_store.get();
    Result<std::unique_ptr<Store>> opened = Store::open(m_location);
    if (!opened) {
        *failure = opened.failure().description;
        return nullptr;
    }
    {
        QMutexLocker lock(&m_lock);
        m_store = std::move(const_cast<std::unique_ptr<Store>&>(opened.value()));
    }
    if (m_location.kind == DatabaseLocation::Kind::Sqlite) {
        m_openedIdentity = fileIdentity(m_location.sqlitePath);
        // A cancelled piece of work stops at its next statement too, not only the one running
        // when it was cancelled. m_running is set and read on this thread only.
        m_store->setCancelCheck([this] { return m_running && m_running->cancelled.load(); });
    }
    return m_store.get();
}

bool DatabaseThread::fileStillAtPath(QString* now) const
{
    if (m_location.kind != DatabaseLocation::Kind::Sqlite || !m_store)
        return true;
    const QString identity = fileIdentity(m_location.sqlitePath);
    if (now)
        *now = identity;
    return identity == m_openedIdentity;
}

void DatabaseThread::closeStore()
{
    std::unique_ptr<Store> closing;
    {
        QMutexLocker lock(&m_lock);
        m_socket = -1;
        closing = std::move(m_store);
    }
}

void DatabaseThread::statementStarted()
{
    const int socket = m_store ? m_store->socketDescriptor() : -1;
    QMutexLocker lock(&m_lock);
    m_socket = socket;
    m_statementStartMs = monotonicMs();
}

void DatabaseThread::statementEnded()
{
    QMutexLocker lock(&m_lock);
    m_socket = -1;
}

qint64 DatabaseThread::connectionsCut() const
{
    QMutexLocker lock(&m_lock);
    return m_cut;
}

void DatabaseThread::checkStatements()
{
    qint64 ranMs = 0;
    {
        QMutexLocker lock(&m_lock);
        if (m_socket < 0)
            return;
        ranMs = monotonicMs() - m_statementStartMs;
        if (ranMs < m_boundMs)
            return;
        // Under the lock: the thread cannot close the connection (and the number be reused)
        // meanwhile.
        ::shutdown(m_socket, SHUT_RDWR);
        m_socket = -1;
        ++m_cut;
    }
    emit statementCut(QStringLiteral("a statement on %1 ran for %2 s without an answer: cutting "
                                     "the connection")
                          .arg(m_location.display)
                          .arg(ranMs / 1000));
}

bool DatabaseThread::stop(int waitMs)
{
    if (m_stopped)
        return !m_abandoned;
    m_stopped = true;
    m_watchdog.stop();
    // The connection closes on its own thread, after the work in hand; the thread's loop ends
    // there too, so that nothing posted before is left unrun (a quit() from here could end the
    // loop before the close).
    QMetaObject::invokeMethod(m_context, [this] {
        closeStore();
        delete m_context;
        m_context = nullptr;
        QThread::currentThread()->quit();
    });
    if (!m_thread->wait(QDeadlineTimer(waitMs))) {
        // Stuck in the database: cut what can be cut and leave the thread behind.
        {
            QMutexLocker lock(&m_lock);
            if (m_socket >= 0)
                ::shutdown(m_socket, SHUT_RDWR);
        }
        if (!m_thread->wait(QDeadlineTimer(200))) {
            // Deliberately not deleted: a running QThread cannot be, and the process ends soon.
            m_abandoned = true;
            return false;
        }
    }
    delete m_thread;
    m_thread = nullptr;
    return true;
}

} // namespace fleet
