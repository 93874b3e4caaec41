#pragma once
// Map tiles from this machine, for a dashboard without internet: `--tiles mbtiles:FILE` (a raster
// MBTiles file, the SQLite tile store that map tools export) or `--tiles dir:FOLDER` (a z/x/y.png
// tree). The page asks for them at /tiles/{z}/{x}/{y}.
//
// An MBTiles file keeps its tiles in the `tiles` table (zoom_level, tile_column, tile_row,
// tile_data) with rows in TMS order (row 0 at the south), and what it holds in `metadata` (name,
// value): format (png, jpg, webp; pbf is vector tiles, which the page cannot draw, and is refused
// at start), minzoom, maxzoom and attribution (the credit shown on the map).
//
// Tiles are read on a thread of their own over a read-only connection of their own (never the
// dashboard's reader, never the event thread): TileReader posts each read there and answers on the
// thread that asked. A folder's file name is built from the three numbers alone, never from the
// request's text.

#include "common/Failure.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QThread>

#include <functional>
#include <memory>
#include <optional>

namespace fleet {

struct LocalTiles
{
    enum class Kind { MBTiles, Folder };
    Kind kind = Kind::Folder;
    QString path;           // the file or folder, absolute
    QByteArray contentType; // of every tile, from the format
    QString attribution;    // plain text (an MBTiles credit may be HTML: tags are left out)
    int minZoom = 0;
    int maxZoom = 19;
    // How long a read waits while another program holds the file locked, before the tile fails.
    int lockWaitMs = 5000;
};

// True for a --tiles value that names local tiles (mbtiles:... or dir:...).
bool isLocalTilesSpec(const QString& spec);
// Checks what `spec` names: a readable MBTiles file of raster tiles (its metadata read once,
// read-only) or a folder. A failure says what is wrong in words that name --tiles.
Result<LocalTiles> openLocalTiles(const QString& spec);

struct TileAddress
{
    int z = 0;
    int x = 0;
    int y = 0; // from the north, as the page counts (XYZ)
    friend bool operator==(const TileAddress&, const TileAddress&) = default;
};

// The tile of a request path "/tiles/Z/X/Y": three decimal numbers without signs or leading zeros,
// Z at most kMaxZoom, X and Y below 2^Z. Anything else is none.
inline constexpr int kMaxTileZoom = 24;
std::optional<TileAddress> parseTilePath(const QByteArray& path);

// The credit of an MBTiles file as plain text: tags left out, the common entities decoded.
QString plainAttribution(const QString& html);

class TileReader : public QObject
{
    Q_OBJECT
public:
    // Reads waiting beyond this many are answered at once as busy.
    static constexpr int kMaxWaiting = 64;

    explicit TileReader(LocalTiles tiles, QObject* parent = nullptr);
    // Waits for the thread (at most the read it is doing).
    ~TileReader() override;

    const LocalTiles& tiles() const { return m_tiles; }

    // What came of one read: found with its bytes, missing (no such tile: the page shows what
    // lies under it), busy (too many waiting) or failed (the file cannot be read; `error` says
    // why).
    enum class Outcome { Found, Missing, Busy, Failed };
    using Done =
        std::function<void(Outcome outcome, const QByteArray& bytes, const QString& error)>;
    // Called on the caller's thread, never before fetch() returns.
    void fetch(TileAddress tile, Done done);
    int waiting() const { return m_waiting; }

private:
    struct Source;
    LocalTiles m_tiles;
    std::shared_ptr<Source> m_source; // used on m_thread only
    QThread m_thread;
    QObject m_worker; // lives on m_thread
    int m_waiting = 0;
};

} // namespace fleet
