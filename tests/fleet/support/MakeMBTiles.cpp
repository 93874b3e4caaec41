// fleet_make_mbtiles: writes a small MBTiles file of one-colour tiles for the browser tests.
//
//   fleet_make_mbtiles OUT.mbtiles [--meta NAME=VALUE]... Z/X/Y=#RRGGBB...
//
// Tiles are given as the page counts them (Y from the north).

#include "tests/fleet/support/TileFixture.h"

#include <QCoreApplication>
#include <QStringList>

#include <cstdio>

// Exits with 2 for arguments it cannot use, 1 when the file cannot be written and 0 on success.
// The arguments are all read before the output is touched, so a bad one leaves an existing file as
// it was.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    if (args.isEmpty()) {
        std::fprintf(stderr,
                     "usage: fleet_make_mbtiles OUT [--meta NAME=VALUE]... Z/X/Y=#RRGGBB...\n");
        return 2;
    }
    const QString out = args.takeFirst();
    QList<std::pair<QString, QString>> meta;
    QList<fleet::test::FixtureTile> tiles;
    for (qsizetype i = 0; i < args.size(); ++i) {
        // A --meta at the very end has no value to take, so it falls through and is rejected below
        // as not a tile.
        if (args[i] == QLatin1String("--meta") && i + 1 < args.size()) {
            const QString pair = args[++i];
            // Only the first equals sign separates: "a=b=c" gives the name "a" and the value
            // "b=c".
            meta.append({pair.section(QLatin1Char('='), 0, 0), pair.section(QLatin1Char('='), 1)});
            continue;
        }
        const QStringList address = args[i].section(QLatin1Char('='), 0, 0).split(QLatin1Char('/'));
        const QColor colour(args[i].section(QLatin1Char('='), 1));
        if (address.size() != 3 || !colour.isValid()) {
            std::fprintf(stderr, "fleet_make_mbtiles: not a tile: %s\n", qPrintable(args[i]));
            return 2;
        }
        tiles.append({address[0].toInt(), address[1].toInt(), address[2].toInt(), colour});
    }
    QString error;
    if (!fleet::test::writeMBTiles(out, meta, tiles, &error)) {
        std::fprintf(stderr, "fleet_make_mbtiles: %s\n", qPrintable(error));
        return 1;
    }
    return 0;
}
