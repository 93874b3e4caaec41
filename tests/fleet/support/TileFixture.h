#pragma once
// Small map tile stores for tests: tiles drawn with Qt (one colour each, so that a test can read a
// pixel and know which tile it sees) written as a raster MBTiles file or a Z/X/Y.png folder.

#include <QByteArray>
#include <QColor>
#include <QList>
#include <QString>

#include <utility>

namespace fleet::test {

struct FixtureTile
{
    int z = 0;
    int x = 0;
    int y = 0; // from the north (XYZ); the MBTiles file stores it in TMS order
    QColor colour;
};

// A 256 x 256 PNG of one colour.
QByteArray drawTile(const QColor& colour);

// Writes an MBTiles file at `path` (replacing it): the metadata given (name, value) and the tiles.
// False with `error` set when it cannot.
bool writeMBTiles(const QString& path, const QList<std::pair<QString, QString>>& metadata,
                  const QList<FixtureTile>& tiles, QString* error);

// Writes the tiles as FOLDER/Z/X/Y.png.
bool writeTileFolder(const QString& folder, const QList<FixtureTile>& tiles, QString* error);

} // namespace fleet::test
