#pragma once
// One export (or report) sent over one connection as it is read from the store: the answer's head,
// then the file in HTTP/1.1 chunks (Qt's HTTP server of Qt 6.4 has no chunked answers of its own),
// then the zero-sized chunk that ends it.
//
// The store is read on a thread of the export's own, through a cursor over a connection of its own
// (DashboardBackend::openExport), so neither the event loop nor the dashboard's reader thread waits
// for it. A batch is read only when less than kReadAheadBytes wait in the socket for the client:
// a slow client slows the reading, it does not fill the memory. A database that fails in the
// middle cuts the answer inside a chunk, without the last chunk, and resets the connection once
// what was written has gone: every client then knows the file is not whole. A
// client that goes away stops the reading at once (ExportCursor::interrupt).

#include "fleet/export/Export.h"
#include "fleet/http/DashboardBackend.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QTcpSocket>
#include <QThread>

#include <functional>
#include <memory>

namespace fleet {

class ExportDownload : public QObject
{
    Q_OBJECT
public:
    static constexpr qint64 kReadAheadBytes = 256 * 1024;

    // What to write before the first chunk, or instead of the export when the database cannot
    // be reached (the whole answer, with its reason).
    using Head = std::function<QByteArray()>;
    using Unavailable = std::function<QByteArray(const QString& reason)>;
    // What writes the file from the positions, made on the download's thread over the device that
    // collects its bytes: an ExportStream, a ReportStream (whose bytes come at its end).
    using MakeSink = std::function<std::unique_ptr<PositionSink>(QIODevice& out)>;

    // Starts at once; withBody false (HEAD) sends only the head. The socket is not owned.
    ExportDownload(DashboardBackend& backend, QTcpSocket* socket, ExportFormat format,
                   PositionQuery query, bool withBody, Head head, Unavailable unavailable,
                   QObject* parent = nullptr);
    ExportDownload(DashboardBackend& backend, QTcpSocket* socket, MakeSink makeSink,
                   PositionQuery query, bool withBody, Head head, Unavailable unavailable,
                   QObject* parent = nullptr);
    // Waits for the export's thread (at most the batch it is reading).
    ~ExportDownload() override;

    bool cut() const { return m_cut; }

signals:
    // The export's thread has ended and its connection to the database is closed; the object
    // deletes itself after this.
    void finished();

private:
    struct Job;
    void opened(const QString& error);
    void askForMore();
    void chunk(const QByteArray& bytes, bool last);
    void failed();
    void stop();
    void writeChunk(const QByteArray& bytes);

    QPointer<QTcpSocket> m_socket;
    bool m_withBody;
    Head m_head;
    Unavailable m_unavailable;
    std::shared_ptr<Job> m_job;
    QThread m_thread;
    QObject m_worker; // lives on m_thread: the work posted to it runs there
    bool m_asked = false;
    bool m_stopped = false;
    bool m_cut = false;
};

} // namespace fleet
