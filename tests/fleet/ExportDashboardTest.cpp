// The dashboard's exports over the real store, SQLite and PostgreSQL alike: an export longer than
// one batch of the store's cursor arrives in chunks with the bytes of the whole-list writer, and a
// database that drops the export's connection in the middle gives a cut answer.

#include "fleet/cli/Dashboard.h"
#include "fleet/core/DatabaseLocation.h"
#include "fleet/export/Export.h"
#include "fleet/store/PositionCursor.h"
#include "tests/fleet/support/FleetTestSupport.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTcpSocket>

using namespace fleet;

namespace {

const QDateTime kStart(QDate(2026, 12, 23), QTime(6, 0), Qt::UTC);

// The data of an answer in chunks, and whether its last chunk came.
QByteArray dechunk(const QByteArray& raw, bool* whole, int* status)
{
    *whole = false;
    // The blank line ends the head. The status is the second word of the answer, 200 in "HTTP/1.1
    // 200 OK", and stays 0 when no whole head came.
    const qsizetype end = raw.indexOf("\r\n\r\n");
    *status = end < 0 ? 0 : raw.left(end).split(' ').value(1).toInt();
    QByteArray body;
    qsizetype at = end + 4;
    // end does not change in the loop: the condition only skips an answer without a head, and the
    // way out is one of the breaks.
    while (end >= 0) {
        const qsizetype line = raw.indexOf("\r\n", at);
        bool ok = false;
        const qsizetype size = line < 0 ? -1 : raw.mid(at, line - at).toLongLong(&ok, 16);
        // A chunk is its size in hex, CRLF, the data and CRLF. "1f4" needs 500 bytes of data and
        // two more after it. When they are not all there the loop stops, so the body holds whole
        // chunks only.
        if (!ok || size < 0 || raw.size() < line + 2 + size + 2)
            break;
        // Size 0 marks the last chunk. The answer counts as whole only if exactly the closing
        // empty line follows.
        if (size == 0) {
            *whole = raw.mid(line + 2) == "\r\n";
            break;
        }
        body += raw.mid(line + 2, size);
        at = line + 2 + size + 2;
    }
    return body;
}

// A test calls store(), then serve(), then request(). The server refers to the backend, so the
// members are declared store, backend, server and are destroyed in the opposite order.
class ExportDashboard : public testing::TestWithParam<StoreKind>
{
protected:
    void SetUp() override
    {
        t = makeTestStore(GetParam());
        ASSERT_TRUE(t);
    }
    // Spreads the rows over the vehicles in turn, 100 ms apart, with quotes, a comma and markup in
    // each text. It writes 5000 at a time, and the last row flushes what is left.
    void store(int rows, int vehicles)
    {
        QList<StoredRecord> records;
        for (int i = 0; i < rows; ++i) {
            Position p = makePosition(1 + i % vehicles, kStart.addMSecs(i * 100), 60 + i * 1e-5,
                                      5 + (i % vehicles) * 0.01);
            p.text = QStringLiteral("report %1, \"all well\" & <ok>").arg(i);
            records.append({p, {}});
            if (records.size() == 5000 || i + 1 == rows) {
                ASSERT_TRUE(t->store->write(records, {}).ok());
                records.clear();
            }
        }
    }
    void serve()
    {
        backend = std::make_unique<StoreDashboardBackend>(t->store->location(), 5,
                                                          QHash<int, QString>{}, nullptr);
        DashboardOptions options;
        // Port 0 lets the system choose a free one; server->port() then tells which.
        options.port = 0;
        options.pageRoot = t->dir.path();
        server = std::make_unique<DashboardServer>(*backend, options);
        QString error;
        ASSERT_TRUE(server->start(&error)) << error.toStdString();
    }
    std::unique_ptr<QTcpSocket> request(const QByteArray& target)
    {
        auto socket = std::make_unique<QTcpSocket>();
        socket->connectToHost(QHostAddress::LocalHost, server->port());
        EXPECT_TRUE(socket->waitForConnected(5000));
        socket->write("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                      QByteArray::number(server->port()) + "\r\n\r\n");
        return socket;
    }
    // Reads until the server closes the connection, which the request does not ask for. The last
    // readAll() takes what came in after the final look.
    static QByteArray readToTheEnd(QTcpSocket& socket)
    {
        QByteArray raw;
        EXPECT_TRUE(waitFor(
            [&] {
                raw += socket.readAll();
                return socket.state() == QAbstractSocket::UnconnectedState;
            },
            60000));
        return raw + socket.readAll();
    }

    std::unique_ptr<TestStore> t;
    std::unique_ptr<StoreDashboardBackend> backend;
    std::unique_ptr<DashboardServer> server;
};

TEST_P(ExportDashboard, anExportOfMoreThanABatchHasTheBytesOfTheWholeList)
{
    // Two full batches and a part of a third. With batches of 5000 that is 11,234 rows over about
    // 19 minutes from 06:00, well inside the two hours asked for.
    store(PositionCursor::kBatchRows * 2 + 1234, 7);
    serve();
    const QDateTime from = kStart.addSecs(-3600);
    const QDateTime to = kStart.addSecs(3600);
    const QList<Position> whole = t->store->track({}, from, to).value();
    ASSERT_GT(whole.size(), PositionCursor::kBatchRows * 2);
    for (const ExportFormat format : {ExportFormat::Csv, ExportFormat::Kml}) {
        auto socket = request("/api/export." + exportFormatName(format).toUtf8() +
                              "?from=2026-12-23T05:00:00Z&to=2026-12-23T07:00:00Z");
        bool complete = false;
        int status = 0;
        const QByteArray body = dechunk(readToTheEnd(*socket), &complete, &status);
        EXPECT_EQ(status, 200);
        EXPECT_TRUE(complete);
        EXPECT_EQ(body, exportToBytes(format, whole)) << exportFormatName(format).toStdString();
    }
    // The count may drop a little after the client has its last byte, so it is waited for and not
    // checked at once.
    EXPECT_TRUE(waitFor([&] { return server->runningExports() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(BothStores, ExportDashboard,
                         testing::Values(StoreKind::Sqlite, StoreKind::Postgresql), storeKindName);

// Runs on PostgreSQL alone, since the fault is a server ending a client's connection and SQLite
// has no server.
TEST(ExportDashboardPostgresql, aConnectionDroppedInTheMiddleCutsTheAnswer)
{
    auto t = makeTestStore(StoreKind::Postgresql);
    ASSERT_TRUE(t);
    // About 9 MB of CSV: more than the sockets' buffers hold while the client does not read.
    QList<StoredRecord> records;
    for (int i = 0; i < 80'000; ++i) {
        Position p = makePosition(1 + i % 20, kStart.addMSecs(i * 100));
        p.text = QStringLiteral("report %1 with some words in it").arg(i);
        records.append({p, {}});
        // 80,000 rows make exactly eight writes and nothing is flushed after the loop, so the row
        // count has to stay a multiple of 10,000.
        if (records.size() == 10'000) {
            ASSERT_TRUE(t->store->write(records, {}).ok());
            records.clear();
        }
    }
    StoreDashboardBackend backend(t->store->location(), 5, {}, nullptr);
    DashboardOptions options;
    options.port = 0;
    options.pageRoot = t->dir.path();
    DashboardServer server(backend, options);
    QString error;
    ASSERT_TRUE(server.start(&error)) << error.toStdString();

    QTcpSocket client;
    // With its buffer full the client's socket stops reading, the server's writes back up, and the
    // export is still under way when its connection is ended. The small receive buffer set below
    // serves the same end.
    client.setReadBufferSize(64 * 1024);
    client.connectToHost(QHostAddress::LocalHost, server.port());
    ASSERT_TRUE(client.waitForConnected(5000));
    client.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 64 * 1024);
    client.write("GET /api/export.csv?from=2026-12-23T00:00:00Z HTTP/1.1\r\nHost: 127.0.0.1:" +
                 QByteArray::number(server.port()) + "\r\n\r\n");
    // A full buffer shows that the head and some rows are out before the connection goes.
    ASSERT_TRUE(waitFor([&] { return client.bytesAvailable() >= 64 * 1024; }, 20000));
    QSqlQuery kill(QSqlDatabase::database(t->store->connectionName(), false));
    // Ends every other connection to this database but spares the one that runs the query. That
    // one belongs to the store, which is read again for the comparison below.
    ASSERT_TRUE(kill.exec(
        QStringLiteral("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = "
                       "current_database() AND pid <> pg_backend_pid()")));
    ASSERT_TRUE(kill.next());

    // 0 lifts the limit, so the client can now read on to the cut.
    client.setReadBufferSize(0);
    QByteArray raw;
    ASSERT_TRUE(waitFor(
        [&] {
            raw += client.readAll();
            return client.state() == QAbstractSocket::UnconnectedState;
        },
        60000));
    raw += client.readAll();
    bool complete = true;
    int status = 0;
    const QByteArray body = dechunk(raw, &complete, &status);
    // The status left before the fault, so it still says 200. The missing last chunk is what tells
    // the client.
    EXPECT_EQ(status, 200);
    EXPECT_FALSE(complete);
    // The request gave a start alone, which means the day after it: 06:00 less 6 hours to 06:00
    // plus 18 hours.
    const QByteArray whole = exportToBytes(
        ExportFormat::Csv,
        t->store->track({}, kStart.addSecs(-6 * 3600), kStart.addSecs(18 * 3600)).value());
    EXPECT_GT(body.size(), 0);
    EXPECT_LT(body.size(), whole.size());
    // What arrived is a plain beginning of the export, with no error text mixed into the rows.
    EXPECT_TRUE(whole.startsWith(body));
    EXPECT_TRUE(waitFor([&] { return server.runningExports() == 0; }));
}

} // namespace
