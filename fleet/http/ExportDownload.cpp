#include "fleet/http/ExportDownload.h"

#include <QIODevice>

#include <atomic>
#include <mutex>
#include <utility>

namespace fleet {

namespace {

// What the export writes, kept until it goes out as a chunk.
class Collector final : public QIODevice
{
public:
    Collector() { open(QIODevice::WriteOnly); }
    QByteArray take() { return std::exchange(m_bytes, {}); }

protected:
    qint64 readData(char*, qint64) override { return -1; }
    qint64 writeData(const char* data, qint64 size) override
    {
        m_bytes.append(data, size);
        return size;
    }

private:
    QByteArray m_bytes;
};

} // namespace

struct ExportDownload::Job
{
    Job(DashboardBackend& backend, MakeSink makeSink, PositionQuery query)
        : backend(backend), makeSink(std::move(makeSink)), query(std::move(query))
    {
    }

    DashboardBackend& backend;
    const MakeSink makeSink;
    const PositionQuery query;
    // Only on the export's thread:
    std::unique_ptr<ExportCursor> cursor;
    Collector bytes;
    std::unique_ptr<PositionSink> stream;
    // From any thread:
    std::atomic<bool> cancelled = false;
    std::mutex lock;
    ExportCursor* reading = nullptr; // the cursor while it exists (under lock), to interrupt it
};

ExportDownload::ExportDownload(DashboardBackend& backend, QTcpSocket* socket, ExportFormat format,
                               PositionQuery query, bool withBody, Head head,
                               Unavailable unavailable, QObject* parent)
    : ExportDownload(
          backend, socket,
          [format](QIODevice& out) { return std::make_unique<ExportStream>(format, out); },
          std::move(query), withBody, std::move(head), std::move(unavailable), parent)
{
}

ExportDownload::ExportDownload(DashboardBackend& backend, QTcpSocket* socket, MakeSink makeSink,
                               PositionQuery query, bool withBody, Head head,
                               Unavailable unavailable, QObject* parent)
    : QObject(parent), m_socket(socket), m_withBody(withBody), m_head(std::move(head)),
      m_unavailable(std::move(unavailable)),
      m_job(std::make_shared<Job>(backend, std::move(makeSink), std::move(query)))
{
    m_thread.setObjectName(QStringLiteral("dashboard export"));
    m_worker.moveToThread(&m_thread);
    connect(&m_thread, &QThread::finished, this, [this] {
        emit finished();
        deleteLater();
    });
    m_thread.start();
    connect(socket, &QTcpSocket::bytesWritten, this, &ExportDownload::askForMore);
    // The client went away (or the connection broke): nobody reads the rest.
    connect(socket, &QTcpSocket::disconnected, this, &ExportDownload::stop);
    connect(socket, &QObject::destroyed, this, &ExportDownload::stop);

    std::shared_ptr<Job> job = m_job;
    QMetaObject::invokeMethod(&m_worker, [this, job] {
        QString error;
        std::unique_ptr<ExportCursor> cursor;
        if (!job->cancelled)
            cursor = job->backend.openExport(job->query, &error);
        if (cursor) {
            job->stream = job->makeSink(job->bytes);
            const std::lock_guard<std::mutex> hold(job->lock);
            job->cursor = std::move(cursor);
            job->reading = job->cursor.get();
        } else if (error.isEmpty()) {
            error = QStringLiteral("no cursor");
        }
        QMetaObject::invokeMethod(
            this, [this, error] { opened(error); }, Qt::QueuedConnection);
    });
}

ExportDownload::~ExportDownload()
{
    stop();
    m_thread.wait();
}

void ExportDownload::opened(const QString& error)
{
    if (m_stopped || !m_socket)
        return;
    if (!error.isEmpty()) {
        m_socket->write(m_unavailable(error));
        m_socket->disconnectFromHost();
        stop();
        return;
    }
    m_socket->write(m_head());
    if (!m_withBody) {
        m_socket->disconnectFromHost();
        stop();
        return;
    }
    askForMore();
}

void ExportDownload::askForMore()
{
    if (m_stopped || m_asked || !m_socket || m_socket->bytesToWrite() >= kReadAheadBytes)
        return;
    m_asked = true;
    std::shared_ptr<Job> job = m_job;
    QMetaObject::invokeMethod(&m_worker, [this, job] {
        // Batches until the export has written something: the writers hand on about 64 KiB at
        // a time, so a batch may leave nothing to send yet.
        QByteArray bytes;
        bool last = false;
        bool ok = true;
        while (!job->cancelled && ok && !last && bytes.isEmpty()) {
            QList<Position> batch;
            QString error;
            if (!job->cursor->next(&batch, &error)) {
                ok = false;
                break;
            }
            if (batch.isEmpty()) {
                ok = job->stream->finish();
                last = true;
            } else {
                ok = job->stream->write(batch);
            }
            bytes = job->bytes.take();
        }
        if (job->cancelled)
            return;
        QMetaObject::invokeMethod(
            this,
            [this, bytes, last, ok] {
                if (ok)
                    chunk(bytes, last);
                else
                    failed();
            },
            Qt::QueuedConnection);
    });
}

void ExportDownload::writeChunk(const QByteArray& bytes)
{
    if (bytes.isEmpty())
        return; // a chunk of size zero is the end
    m_socket->write(QByteArray::number(bytes.size(), 16) + "\r\n");
    m_socket->write(bytes);
    m_socket->write("\r\n");
}

void ExportDownload::chunk(const QByteArray& bytes, bool last)
{
    m_asked = false;
    if (m_stopped || !m_socket)
        return;
    writeChunk(bytes);
    if (last) {
        m_socket->write("0\r\n\r\n");
        m_socket->disconnectFromHost();
        stop();
        return;
    }
    askForMore();
}

void ExportDownload::failed()
{
    m_asked = false;
    if (m_stopped || !m_socket)
        return;
    // Without the last chunk: the client sees the answer end before its end. What was written
    // goes out, then the head of a chunk whose byte never comes, then a reset of the connection.
    // Qt's own client (6.4) takes a connection that ends between two chunks for one it may send
    // the request on again, and then sometimes waits for ever (seen here, with a close and with a
    // reset alike); inside a chunk, every client sees an error.
    m_cut = true;
    QTcpSocket* socket = m_socket;
    stop();
    socket->write("1\r\n");
    socket->flush();
    if (socket->bytesToWrite() == 0) {
        socket->abort();
        return;
    }
    connect(socket, &QTcpSocket::bytesWritten, socket, [socket] {
        if (socket->bytesToWrite() == 0)
            socket->abort();
    });
}

void ExportDownload::stop()
{
    if (m_stopped)
        return;
    m_stopped = true;
    if (m_socket)
        disconnect(m_socket, nullptr, this, nullptr);
    std::shared_ptr<Job> job = m_job;
    job->cancelled = true;
    {
        const std::lock_guard<std::mutex> hold(job->lock);
        if (job->reading)
            job->reading->interrupt();
    }
    // After the batch being read, if any: the cursor and its connection close on their thread.
    QMetaObject::invokeMethod(&m_worker, [job] {
        {
            const std::lock_guard<std::mutex> hold(job->lock);
            job->reading = nullptr;
        }
        job->stream.reset();
        job->cursor.reset();
        QThread::currentThread()->quit();
    });
}

} // namespace fleet
