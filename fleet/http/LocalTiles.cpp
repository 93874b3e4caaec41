/*
 * Turns a --tiles value into a checked description of a local raster tile store, then reads single
 * tiles from it off the calling thread. openLocalTiles() looks into the file or folder once and
 * settles content type, zoom range and credit; the SQLite connection it uses for that is closed
 * again on return. The resulting LocalTiles goes to a TileReader, whose fetch() posts each read to
 * a worker thread. There Source::read() takes a PNG file or a database row, over a connection
 * opened on the first read, and the outcome is posted back. Addresses are expected in the ranges
 * parseTilePath() enforces.
 */
#include "fleet/http/LocalTiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>

#include <sqlite3.h>
#include <utility>

namespace fleet {

namespace {

// 4,194,304 bytes, for folder and MBTiles tiles alike; a tile of exactly this size still passes.
constexpr qint64 kMaxTileBytes = 4 << 20; // a tile larger than this is not read

Failure tilesFailure(const QString& text)
{
    return Failure{ErrorCode::InvalidPropertyValue, text};
}

// One read-only connection to an MBTiles file; sqlite3's own API, so that the file is opened as
// given (no URI, no creation) and the handle belongs to the thread that uses it.
class MBTilesFile
{
public:
    // The statement goes first: sqlite3_close() refuses to close a connection that still has one.
    // Both calls accept null, so an object whose open() failed, or that read no tile, ends the
    // same way.
    ~MBTilesFile()
    {
        sqlite3_finalize(m_read);
        sqlite3_close(m_db);
    }

    // SQLite reads the file lazily, so success here does not yet mean that it is a database; that
    // shows at the first prepared statement. After a failure the handle may still exist, for
    // message() to read and the destructor to close.
    bool open(const QString& path, int lockWaitMs, QString* error)
    {
        const QByteArray name = QFile::encodeName(path);
        // NOMUTEX leaves out SQLite's own locking of the connection, so two threads must not use
        // one object at the same time.
        if (sqlite3_open_v2(name.constData(), &m_db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                            nullptr) != SQLITE_OK) {
            *error = message();
            return false;
        }
        // SQLite keeps retrying a locked file for this long before a step fails as busy, which
        // tile() then reports as Failed.
        sqlite3_busy_timeout(m_db, lockWaitMs);
        return true;
    }

    QString message() const
    {
        // sqlite3_open_v2() leaves the handle null when it has no memory for one, and then there
        // is no connection to ask.
        return m_db ? QString::fromUtf8(sqlite3_errmsg(m_db)) : QStringLiteral("out of memory");
    }

    // name -> value of the metadata table; false when the file has none (or is no database).
    bool metadata(QHash<QString, QString>* out, QString* error)
    {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(m_db, "SELECT name, value FROM metadata", -1, &s, nullptr) !=
            SQLITE_OK) {
            *error = message();
            return false;
        }
        int step = SQLITE_ROW;
        while ((step = sqlite3_step(s)) == SQLITE_ROW) {
            const auto text = [s](int column) {
                // The text is fetched before its length: the first call may convert the value to
                // UTF-8, and the length must count the converted bytes. A NULL column gives a null
                // pointer with length 0, hence an empty string.
                const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(s, column));
                return QString::fromUtf8(bytes, sqlite3_column_bytes(s, column));
            };
            // Names are folded to lower case so that lookups need one spelling; of two rows with
            // the same name the later one stays.
            out->insert(text(0).trimmed().toLower(), text(1).trimmed());
        }
        sqlite3_finalize(s);
        // The loop also ends on an error such as a lock or a damaged page; only SQLITE_DONE means
        // that all rows were read.
        if (step != SQLITE_DONE) {
            *error = message();
            return false;
        }
        return true;
    }

    // The lowest and highest zoom levels of the tiles; false when the table is missing.
    bool zoomRange(int* low, int* high, QString* error)
    {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(m_db, "SELECT min(zoom_level), max(zoom_level) FROM tiles", -1, &s,
                               nullptr) != SQLITE_OK) {
            *error = message();
            return false;
        }
        const bool ok = sqlite3_step(s) == SQLITE_ROW;
        // An aggregate without GROUP BY gives one row even for an empty table, with NULL in it.
        // The call then succeeds and leaves *low and *high as the caller set them, which
        // openMBTiles() uses to recognise an empty store.
        if (ok && sqlite3_column_type(s, 0) != SQLITE_NULL) {
            *low = sqlite3_column_int(s, 0);
            *high = sqlite3_column_int(s, 1);
        }
        if (!ok)
            *error = message();
        sqlite3_finalize(s);
        return ok;
    }

    // The tile at z/x/row (TMS row); Missing when there is none.
    TileReader::Outcome tile(int z, int x, int row, QByteArray* bytes, QString* error)
    {
        // Prepared on the first tile and kept for later ones, so that each further read only binds
        // three numbers.
        if (!m_read && sqlite3_prepare_v2(m_db,
                                          "SELECT tile_data FROM tiles WHERE zoom_level = ?1 AND "
                                          "tile_column = ?2 AND tile_row = ?3",
                                          -1, &m_read, nullptr) != SQLITE_OK) {
            *error = message();
            return TileReader::Outcome::Failed;
        }
        // SQLite refuses to bind to a statement that was stepped and not reset.
        sqlite3_reset(m_read);
        sqlite3_bind_int(m_read, 1, z);
        sqlite3_bind_int(m_read, 2, x);
        sqlite3_bind_int(m_read, 3, row);
        const int step = sqlite3_step(m_read);
        TileReader::Outcome outcome = TileReader::Outcome::Missing;
        if (step == SQLITE_ROW) {
            const int size = sqlite3_column_bytes(m_read, 0);
            if (size > kMaxTileBytes) {
                *error =
                    QStringLiteral("tile %1/%2/%3 holds %4 bytes").arg(z).arg(x).arg(row).arg(size);
                outcome = TileReader::Outcome::Failed;
            } else if (size > 0) {
                *bytes = QByteArray(static_cast<const char*>(sqlite3_column_blob(m_read, 0)), size);
                outcome = TileReader::Outcome::Found;
            }
        } else if (step != SQLITE_DONE) {
            *error = message();
            outcome = TileReader::Outcome::Failed;
        }
        // Ends the read, so that no shared lock is held between tiles and another program can
        // write to the file.
        sqlite3_reset(m_read);
        return outcome;
    }

private:
    sqlite3* m_db = nullptr;
    sqlite3_stmt* m_read = nullptr;
};

// A number of 1 to 8 decimal digits without a leading zero (except "0" itself).
std::optional<int> strictNumber(QByteArrayView text)
{
    // Eight digits cannot overflow an int (at most 99,999,999) and are enough for the largest
    // column or row at zoom 24, which is 16,777,215.
    if (text.isEmpty() || text.size() > 8 || (text.size() > 1 && text[0] == '0'))
        return std::nullopt;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

// Gives none for text that is no number or lies outside 0 to kMaxTileZoom, so a missing or odd
// metadata entry falls back to the range found in the tiles.
std::optional<int> zoomValue(const QString& text)
{
    bool ok = false;
    const int z = text.toInt(&ok);
    if (!ok || z < 0 || z > kMaxTileZoom)
        return std::nullopt;
    return z;
}

Result<LocalTiles> openMBTiles(const QString& path)
{
    const QString spec = QStringLiteral("--tiles mbtiles:") + path;
    const QFileInfo info(path);
    if (!info.isFile())
        return tilesFailure(QStringLiteral("%1: no such file").arg(spec));
    LocalTiles t;
    t.kind = LocalTiles::Kind::MBTiles;
    t.path = info.absoluteFilePath();
    MBTilesFile file;
    QString error;
    QHash<QString, QString> meta;
    // high below 0 stands for "no tiles found" until zoomRange() fills both in.
    int low = 0, high = -1;
    // The order matters: each step needs the one before it, and the first that fails leaves its
    // reason in error.
    if (!file.open(t.path, t.lockWaitMs, &error) || !file.metadata(&meta, &error) ||
        !file.zoomRange(&low, &high, &error))
        return tilesFailure(
            QStringLiteral("%1 is not an MBTiles file (a metadata and a tiles table): %2")
                .arg(spec, error));
    const QString format = meta.value(QStringLiteral("format"), QStringLiteral("png")).toLower();
    if (format == QLatin1String("pbf") || format == QLatin1String("mvt"))
        return tilesFailure(QStringLiteral("%1 holds vector tiles (format=%2): the dashboard "
                                           "draws raster tiles only (png, jpg or webp); export "
                                           "the map as raster tiles")
                                .arg(spec, format));
    if (format == QLatin1String("png"))
        t.contentType = "image/png";
    else if (format == QLatin1String("jpg") || format == QLatin1String("jpeg"))
        t.contentType = "image/jpeg";
    else if (format == QLatin1String("webp"))
        t.contentType = "image/webp";
    else
        return tilesFailure(QStringLiteral("%1 holds tiles of format %2: the dashboard draws png, "
                                           "jpg or webp")
                                .arg(spec, format));
    // The zoom range: the metadata's, else the tiles' own.
    const std::optional<int> minZoom = zoomValue(meta.value(QStringLiteral("minzoom")));
    const std::optional<int> maxZoom = zoomValue(meta.value(QStringLiteral("maxzoom")));
    // Each end falls back by itself: with no minzoom, a maxzoom of 14 and tiles from 2 to 12, the
    // range is 2 to 14. An empty tiles table gives 0 to 19 where the metadata is silent.
    t.minZoom = minZoom.value_or(high >= 0 ? low : 0);
    t.maxZoom = maxZoom.value_or(high >= 0 ? high : 19);
    // The tiles' own range has not been capped yet, and std::clamp() needs its lower bound not
    // above its upper one. A store that says minzoom 10 and maxzoom 5 ends as 10 to 10.
    t.minZoom = std::min(t.minZoom, kMaxTileZoom);
    t.maxZoom = std::clamp(t.maxZoom, t.minZoom, kMaxTileZoom);
    t.attribution = plainAttribution(meta.value(QStringLiteral("attribution")));
    return t;
}

Result<LocalTiles> openFolder(const QString& path)
{
    const QFileInfo info(path);
    if (!info.isDir())
        return tilesFailure(QStringLiteral("--tiles dir:%1: no such folder").arg(path));
    LocalTiles t;
    t.kind = LocalTiles::Kind::Folder;
    t.path = info.absoluteFilePath();
    t.contentType = "image/png";
    // The zoom range: the folders named by a number.
    int low = kMaxTileZoom + 1, high = -1;
    for (const QString& name : QDir(t.path).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        // Only canonical numbers count, since read() builds its path from the number: a folder
        // "07" would be looked up as "7". Characters outside Latin-1 become "?" and fail the digit
        // test.
        const std::optional<int> z = strictNumber(name.toLatin1());
        if (z && *z <= kMaxTileZoom) {
            low = std::min(low, *z);
            high = std::max(high, *z);
        }
    }
    if (high < 0)
        return tilesFailure(
            QStringLiteral("--tiles dir:%1 holds no zoom folders (Z/X/Y.png)").arg(path));
    // Levels missing between the two ends are not recorded; a read there finds no file and is
    // Missing.
    t.minZoom = low;
    t.maxZoom = high;
    // A credit beside the tiles, when the folder has one.
    QFile credit(t.path + QStringLiteral("/attribution.txt"));
    // Only the first line within the first 1024 bytes is kept; trimmed() also removes the CR of a
    // CRLF line end.
    if (credit.open(QIODevice::ReadOnly))
        t.attribution =
            QString::fromUtf8(credit.read(1024)).section(QLatin1Char('\n'), 0, 0).trimmed();
    return t;
}

} // namespace

// Looks at the prefix alone: "dir:" with nothing behind it is true here and is then refused by
// openLocalTiles() with a message about --tiles.
bool isLocalTilesSpec(const QString& spec)
{
    return spec.startsWith(QLatin1String("mbtiles:")) || spec.startsWith(QLatin1String("dir:"));
}

Result<LocalTiles> openLocalTiles(const QString& spec)
{
    // The prefix is 8 characters long, so a longer value has at least one character of path; the
    // same goes for the 4 of "dir:".
    if (spec.startsWith(QLatin1String("mbtiles:")) && spec.size() > 8)
        return openMBTiles(spec.mid(8));
    if (spec.startsWith(QLatin1String("dir:")) && spec.size() > 4)
        return openFolder(spec.mid(4));
    return tilesFailure(
        QStringLiteral("--tiles takes mbtiles:FILE or dir:FOLDER for local tiles, not %1")
            .arg(spec));
}

std::optional<TileAddress> parseTilePath(const QByteArray& path)
{
    if (!path.startsWith("/tiles/"))
        return std::nullopt;
    // A trailing slash makes a fourth, empty part and is refused; "2.png" as the last part fails
    // in strictNumber().
    const QList<QByteArray> parts = path.mid(7).split('/');
    if (parts.size() != 3)
        return std::nullopt;
    const std::optional<int> z = strictNumber(parts[0]);
    const std::optional<int> x = strictNumber(parts[1]);
    const std::optional<int> y = strictNumber(parts[2]);
    if (!z || !x || !y || *z > kMaxTileZoom)
        return std::nullopt;
    // Zoom 3 has 8 columns and 8 rows, so x and y run from 0 to 7.
    const qint64 side = qint64(1) << *z;
    if (*x >= side || *y >= side)
        return std::nullopt;
    return TileAddress{*z, *x, *y};
}

// Tags go before entities are decoded, so "&lt;b&gt;" survives as the visible text "<b>". The
// result can therefore hold angle brackets and is text, not HTML.
QString plainAttribution(const QString& html)
{
    static const QRegularExpression tags(QStringLiteral("<[^>]*>"));
    QString text = QString(html).remove(tags);
    // &amp; must stay last: "&amp;lt;" then becomes "&lt;", where an earlier turn would let it be
    // decoded twice, to "<".
    static const std::pair<const char*, const char*> entities[] = {
        {"&copy;", "\u00a9"}, {"&nbsp;", " "}, {"&lt;", "<"},  {"&gt;", ">"},
        {"&quot;", "\""},     {"&#39;", "'"},  {"&amp;", "&"},
    };
    for (const auto& [entity, plain] : entities)
        text.replace(QLatin1String(entity), QString::fromUtf8(plain));
    return text.simplified();
}

// The worker thread's side of a TileReader. Queued reads share ownership of it, and after the
// thread has started only read() touches it.
struct TileReader::Source
{
    LocalTiles tiles;
    std::unique_ptr<MBTilesFile> file; // opened on the first read, again after one failed

    Outcome read(TileAddress a, QByteArray* bytes, QString* error)
    {
        // Answered without touching the disk, so requests outside the store's range cost no file
        // access.
        if (a.z < tiles.minZoom || a.z > tiles.maxZoom)
            return Outcome::Missing;
        if (tiles.kind == LocalTiles::Kind::Folder) {
            // Built from the three numbers alone.
            QFile f(tiles.path + QLatin1Char('/') + QString::number(a.z) + QLatin1Char('/') +
                    QString::number(a.x) + QLatin1Char('/') + QString::number(a.y) +
                    QStringLiteral(".png"));
            if (!f.open(QIODevice::ReadOnly))
                return Outcome::Missing;
            // Checked before readAll(), so that an oversized file is not loaded into memory first.
            if (f.size() > kMaxTileBytes) {
                *error = QStringLiteral("%1 holds %2 bytes").arg(f.fileName()).arg(f.size());
                return Outcome::Failed;
            }
            *bytes = f.readAll();
            return bytes->isEmpty() ? Outcome::Missing : Outcome::Found;
        }
        // Opened here rather than in the constructor, so that the connection is created on the
        // thread that uses it.
        if (!file) {
            file = std::make_unique<MBTilesFile>();
            if (!file->open(tiles.path, tiles.lockWaitMs, error)) {
                // Without the reset the next read would take the failed object for an open
                // connection; with it, that read tries again.
                file.reset();
                return Outcome::Failed;
            }
        }
        // At zoom 3, y = 2 from the north is row 8 - 1 - 2 = 5. An address with y of 2^z or more
        // would give a negative row.
        const int row = int((qint64(1) << a.z) - 1 - a.y); // TMS counts rows from the south
        const Outcome outcome = file->tile(a.z, a.x, row, bytes, error);
        // Drops the connection with its prepared statement, so that the next read starts afresh,
        // for instance on a file that was replaced.
        if (outcome == Outcome::Failed)
            file.reset();
        return outcome;
    }
};

// Two copies of the description are kept: m_tiles answers tiles() on the caller's side, the one in
// m_source belongs to the worker. It is filled before the thread starts, so it needs no lock.
TileReader::TileReader(LocalTiles tiles, QObject* parent)
    : QObject(parent), m_tiles(tiles), m_source(std::make_shared<Source>())
{
    m_source->tiles = std::move(tiles);
    m_thread.setObjectName(QStringLiteral("dashboard tiles"));
    m_worker.moveToThread(&m_thread);
    m_thread.start();
}

// A QThread must not be destroyed while it runs, and m_worker can be destroyed from here only once
// its thread has ended. The wait can include a read that is held up by a locked file. Answers
// still queued for this object are dropped by Qt, so their done is not called.
TileReader::~TileReader()
{
    m_thread.quit();
    m_thread.wait();
}

// Reads run one after the other on the worker, in the order they were posted.
void TileReader::fetch(TileAddress tile, Done done)
{
    if (m_waiting >= kMaxWaiting) {
        // Queued even though the answer is known, so that done does not run inside fetch().
        QMetaObject::invokeMethod(
            this, [done = std::move(done)] { done(Outcome::Busy, {}, {}); }, Qt::QueuedConnection);
        return;
    }
    ++m_waiting;
    // The lambda holds its own reference to the source; this is used on the worker only as the
    // receiver to post the answer to.
    QMetaObject::invokeMethod(&m_worker, [this, source = m_source, tile, done = std::move(done)] {
        QByteArray bytes;
        QString error;
        const Outcome outcome = source->read(tile, &bytes, &error);
        QMetaObject::invokeMethod(
            this,
            [this, done, outcome, bytes = std::move(bytes), error] {
                // Counted down on the reader's own thread, so a plain int is enough when fetch()
                // is called there too. It comes before done, so that a callback which fetches
                // again finds its place free.
                --m_waiting;
                done(outcome, bytes, error);
            },
            Qt::QueuedConnection);
    });
}

} // namespace fleet
