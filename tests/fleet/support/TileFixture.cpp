/*
 * Draws one-colour tiles and stores them either as an MBTiles database or as a folder of PNG
 * files. Both writers take the same list, with y counted from the north, and get each picture from
 * drawTile(). Only the MBTiles writer turns y around, since that format counts rows from the
 * south. Both stop at the first failure and put its text in the caller's error string, which must
 * not be null.
 */
#include "tests/fleet/support/TileFixture.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>

#include <sqlite3.h>

namespace fleet::test {

QByteArray drawTile(const QColor& colour)
{
    // An opaque format and lossless PNG keep the colour exact, so a test can compare a pixel with
    // it.
    QImage image(256, 256, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png;
}

bool writeMBTiles(const QString& path, const QList<std::pair<QString, QString>>& metadata,
                  const QList<FixtureTile>& tiles, QString* error)
{
    // An old file would make the CREATE TABLE statements below fail.
    QFile::remove(path);
    sqlite3* db = nullptr;
    const QByteArray name = QFile::encodeName(path);
    // The message is read before the close, because it belongs to the handle. SQLite usually gives
    // a handle even when opening fails, and that one must be closed too; closing null does
    // nothing.
    auto fail = [&] {
        *error = QString::fromUtf8(db ? sqlite3_errmsg(db) : "out of memory");
        sqlite3_close(db);
        return false;
    };
    if (sqlite3_open(name.constData(), &db) != SQLITE_OK)
        return fail();
    if (sqlite3_exec(db,
                     "CREATE TABLE metadata (name TEXT, value TEXT);"
                     "CREATE TABLE tiles (zoom_level INTEGER, tile_column INTEGER, "
                     "tile_row INTEGER, tile_data BLOB);"
                     "CREATE UNIQUE INDEX tile_index ON tiles (zoom_level, tile_column, tile_row);",
                     nullptr, nullptr, nullptr) != SQLITE_OK)
        return fail();
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, "INSERT INTO metadata VALUES (?1, ?2)", -1, &s, nullptr) !=
        SQLITE_OK)
        return fail();
    for (const auto& [key, value] : metadata) {
        const QByteArray k = key.toUtf8(), v = value.toUtf8();
        sqlite3_bind_text(s, 1, k.constData(), int(k.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(s, 2, v.constData(), int(v.size()), SQLITE_TRANSIENT);
        if (sqlite3_step(s) != SQLITE_DONE) {
            // sqlite3_close refuses to close a handle that still has unfinalized statements, so
            // this comes before fail().
            sqlite3_finalize(s);
            return fail();
        }
        // A statement that has been stepped must be reset before new values can be bound to it.
        sqlite3_reset(s);
    }
    sqlite3_finalize(s);
    if (sqlite3_prepare_v2(db, "INSERT INTO tiles VALUES (?1, ?2, ?3, ?4)", -1, &s, nullptr) !=
        SQLITE_OK)
        return fail();
    for (const FixtureTile& t : tiles) {
        const QByteArray png = drawTile(t.colour);
        sqlite3_bind_int(s, 1, t.z);
        sqlite3_bind_int(s, 2, t.x);
        // At zoom 3 there are 8 rows, so y = 2 from the north is stored as 8 - 1 - 2 = 5.
        sqlite3_bind_int(s, 3, (1 << t.z) - 1 - t.y);
        sqlite3_bind_blob(s, 4, png.constData(), int(png.size()), SQLITE_TRANSIENT);
        if (sqlite3_step(s) != SQLITE_DONE) {
            sqlite3_finalize(s);
            return fail();
        }
        sqlite3_reset(s);
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
    return true;
}

bool writeTileFolder(const QString& folder, const QList<FixtureTile>& tiles, QString* error)
{
    for (const FixtureTile& t : tiles) {
        const QString dir = QStringLiteral("%1/%2/%3").arg(folder).arg(t.z).arg(t.x);
        QFile f(QStringLiteral("%1/%2.png").arg(dir).arg(t.y));
        // The checks run in order: the folder has to exist before the file in it can be opened.
        if (!QDir().mkpath(dir) || !f.open(QIODevice::WriteOnly) ||
            f.write(drawTile(t.colour)) < 0) {
            *error = f.fileName() + QStringLiteral(": ") + f.errorString();
            return false;
        }
    }
    return true;
}

} // namespace fleet::test
