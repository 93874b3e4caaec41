// Every export format read back by GDAL (ogr2ogr, Debian's gdal-bin), a reader written elsewhere:
// the same points and coordinates, the same times, and the hostile text as the same text wherever
// the format can hold it. ogr2ogr turns each file into CSV on its standard output, which the
// strict reader of CsvReader.h takes apart.

#include "fleet/export/Export.h"
#include "tests/fleet/export/CsvReader.h"
#include "tests/fleet/export/ExportSamples.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace fleet;

namespace {

// Comparing as std::string makes GoogleTest print both texts readably when a read-back differs.
std::string utf8(const QString& text)
{
    return text.toStdString();
}

using Row = QMap<QString, QString>;

// The order is that of WKT, x before y, and the brace initialisers below depend on it.
// samples::position() takes the latitude first.
struct Coordinate
{
    double lon;
    double lat;
};

// The coordinates of a WKT geometry in order, whatever its type.
QList<Coordinate> wktCoordinates(const QString& wkt)
{
    // Two numbers with one space between them. "LINESTRING (5.3 60.4,-179.999999 -0.000015)" gives
    // (5.3, 60.4) and (-179.999999, -0.000015): the comma separates the pairs, and the type name
    // and parentheses match nothing.
    static const QRegularExpression pair(
        QStringLiteral("(-?[0-9.]+(?:e[-+]?[0-9]+)?) (-?[0-9.]+(?:e[-+]?[0-9]+)?)"));
    QList<Coordinate> coordinates;
    for (const QRegularExpressionMatch& m : pair.globalMatch(wkt))
        coordinates.append({m.captured(1).toDouble(), m.captured(2).toDouble()});
    return coordinates;
}

void expectCoordinates(const QString& wkt, const QList<Coordinate>& expected)
{
    const QList<Coordinate> got = wktCoordinates(wkt);
    // A size mismatch leaves this function before the loop can index past the shorter list. ASSERT
    // returns from here only; the calling test goes on.
    ASSERT_EQ(got.size(), expected.size()) << utf8(wkt);
    for (qsizetype i = 0; i < got.size(); ++i) {
        // 1e-9 degrees is about 0.1 mm on the ground: room for GDAL's own number formatting, but
        // not for a digit lost in the export.
        EXPECT_NEAR(got[i].lon, expected[i].lon, 1e-9) << utf8(wkt);
        EXPECT_NEAR(got[i].lat, expected[i].lat, 1e-9) << utf8(wkt);
    }
}

// GDAL writes times as "2026/12/23 10:40:00.123+00"; empty when there is none.
QDateTime gdalTime(const QString& text)
{
    // An invalid QDateTime, the same value arrivalOf() gives for a position without a time, so the
    // two compare equal.
    if (text.isEmpty())
        return {};
    // Accepts / or - in the date, a space or T before the time and up to three decimals, but as
    // zone just +00 or Z: a time shifted into another zone fails to match.
    static const QRegularExpression form(
        QStringLiteral("^(\\d{4})[/-](\\d\\d)[/-](\\d\\d)[ "
                       "T](\\d\\d):(\\d\\d):(\\d\\d)(?:\\.(\\d{1,3}))?(\\+00|Z)$"));
    const QRegularExpressionMatch m = form.match(text);
    EXPECT_TRUE(m.hasMatch()) << utf8(text);
    if (!m.hasMatch())
        return {};
    // The decimals are padded on the right before conversion: ".12" becomes "120", so 120 ms and
    // not 12. Without decimals the group is empty and becomes "000".
    return samples::utc(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt(),
                        m.captured(4).toInt(), m.captured(5).toInt(), m.captured(6).toInt(),
                        m.captured(7).leftJustified(3, u'0').toInt());
}

// Maps a missing arrival to an invalid QDateTime, to be compared with what gdalTime() returns for
// an empty column.
QDateTime arrivalOf(const Position& p)
{
    return p.arrival ? *p.arrival : QDateTime();
}

// What the XML formats give back for a text: the C0 controls XML cannot hold become their
// Control Pictures.
QString xmlReadBack(const QString& text)
{
    QString out;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        // NUL becomes U+2400 and ESC (0x1B) becomes U+241B. Tab, LF and CR are allowed in XML 1.0
        // and stay.
        out +=
            (u < 0x20 && u != u'\t' && u != u'\n' && u != u'\r') ? QChar(char16_t(0x2400 + u)) : c;
    }
    return out;
}

// SetUp() finds the program, and readBack() writes an export, runs ogr2ogr on it and parses the
// output. GoogleTest makes a new fixture object for each test, so tests share no files; several
// readBack() calls within one test share m_dir.
class GdalReadBack : public testing::Test
{
protected:
    void SetUp() override
    {
        m_ogr2ogr = QStandardPaths::findExecutable(QStringLiteral("ogr2ogr"));
        // A fatal failure in SetUp() keeps the test body from running. A missing ogr2ogr is thus a
        // failed test, not a skipped one.
        ASSERT_FALSE(m_ogr2ogr.isEmpty())
            << "ogr2ogr not found: install gdal-bin (scripts/test does)";
        ASSERT_TRUE(m_dir.isValid());
    }

    // Writes the export to a file and reads it back through ogr2ogr as rows keyed by column name
    // ("WKT" is the geometry).
    QList<Row> readBack(ExportFormat format, const QList<Position>& positions,
                        const QStringList& options = {}, const QString& layer = {},
                        const QStringList& environment = {})
    {
        // The format's own extension matters, since GDAL uses it when choosing the driver for a
        // file.
        const QString path = m_dir.filePath(QStringLiteral("fleet.") + exportFileExtension(format));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // Written as the store's cursor gives them, in batches (of one: every day and vehicle
        // ends at a batch's end), which writes the bytes of writeExport() (ExportStreamTest).
        ExportStream stream(format, file);
        for (const Position& p : positions)
            EXPECT_TRUE(stream.write({p}));
        // finish() comes after the last batch and before the file is closed.
        EXPECT_TRUE(stream.finish());
        // Closing flushes QFile's buffer. ogr2ogr is another process and would otherwise find an
        // incomplete file.
        file.close();

        // ogr2ogr takes the destination before the source. /vsistdout/ is GDAL's name for standard
        // output, GEOMETRY=AS_WKT adds the WKT column, and mapping DateTime to String hands times
        // over as text.
        QStringList arguments = {QStringLiteral("-f"),
                                 QStringLiteral("CSV"),
                                 QStringLiteral("/vsistdout/"),
                                 path,
                                 QStringLiteral("-lco"),
                                 QStringLiteral("GEOMETRY=AS_WKT"),
                                 QStringLiteral("-mapFieldType"),
                                 QStringLiteral("DateTime=String")};
        arguments += options;
        // Layer names follow the source. A GPX file offers several layers, among them tracks and
        // track_points, so the GPX tests name the one they want.
        if (!layer.isEmpty())
            arguments += layer;
        QProcess ogr2ogr;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // A fixed locale with UTF-8, so the result does not depend on the settings of the machine
        // running the tests.
        env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
        // Splits at the first = only: "GDAL_SKIP=LIBKML" sets GDAL_SKIP to LIBKML, and a value may
        // itself contain an =.
        for (const QString& setting : environment)
            env.insert(setting.section(u'=', 0, 0), setting.section(u'=', 1));
        ogr2ogr.setProcessEnvironment(env);
        ogr2ogr.start(m_ogr2ogr, arguments);
        // Waits up to a minute. The result is also false if the program could not be started.
        EXPECT_TRUE(ogr2ogr.waitForFinished(60000));
        const QByteArray errors = ogr2ogr.readAllStandardError();
        EXPECT_EQ(ogr2ogr.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(ogr2ogr.exitCode(), 0) << errors.toStdString();
        // The messages are checked besides the exit code, because GDAL can report an error and
        // still carry on with the rest.
        EXPECT_FALSE(errors.contains("ERROR")) << errors.toStdString();

        const auto records = readCsv(QString::fromUtf8(ogr2ogr.readAllStandardOutput()));
        EXPECT_TRUE(records && !records->isEmpty()) << "ogr2ogr wrote no well-formed CSV";
        QList<Row> rows;
        // Checked again after the EXPECT, which does not stop the function. The callers assert the
        // number of rows first, so an empty list ends their test before they index it.
        if (!records || records->isEmpty())
            return rows;
        const QStringList header = records->front();
        for (qsizetype r = 1; r < records->size(); ++r) {
            Row row;
            // Bounded by both lengths, so a short record just lacks its last columns. Looking up a
            // missing column in a Row gives an empty string.
            for (qsizetype c = 0; c < header.size() && c < records->at(r).size(); ++c)
                row[header[c]] = records->at(r)[c];
            rows.append(row);
        }
        return rows;
    }

    QString m_ogr2ogr;
    // Removed with its contents when the fixture object is destroyed.
    QTemporaryDir m_dir;
};

// The positions of samples::fleet() that are on the globe, in export order.
QList<Position> pointsOnTheGlobe()
{
    // Five of the six samples remain. Their order is that of the fleet, which the GPX test matches
    // row by row.
    QList<Position> points;
    for (const Position& p : samples::fleet()) {
        if (p.hasValidPosition())
            points.append(p);
    }
    return points;
}

TEST_F(GdalReadBack, gpxTrackPointsHaveTheCoordinatesTimesAndTexts)
{
    // With GPX_USE_EXTENSIONS the driver also turns the elements inside <extensions> into columns;
    // these are the ones starting with ombrel_ below.
    const QList<Row> rows =
        readBack(ExportFormat::Gpx, samples::fleet(),
                 {QStringLiteral("-oo"), QStringLiteral("GPX_USE_EXTENSIONS=YES")},
                 QStringLiteral("track_points"));
    const QList<Position> expected = pointsOnTheGlobe();
    ASSERT_EQ(rows.size(), expected.size());
    // Numbers count from 0, and the segment number starts again in each track: vehicle 3 has one
    // point in segment 0 and three in segment 1, vehicle 7 one point in segment 0 of track 1. Both
    // arrays have one entry per point on the globe and must change with the samples.
    const int segments[] = {0, 1, 1, 1, 0};
    const int tracks[] = {0, 0, 0, 0, 1};
    for (qsizetype i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        const Row& row = rows[i];
        expectCoordinates(row[QStringLiteral("WKT")], {{expected[i].lon, expected[i].lat}});
        EXPECT_EQ(row[QStringLiteral("track_fid")].toInt(), tracks[i]);
        EXPECT_EQ(row[QStringLiteral("track_seg_id")].toInt(), segments[i]);
        EXPECT_EQ(gdalTime(row[QStringLiteral("time")]), arrivalOf(expected[i]));
        // The description went through XML, so the expected text gets the same replacement of
        // control characters.
        EXPECT_EQ(utf8(row[QStringLiteral("desc")]), utf8(xmlReadBack(expected[i].text)));
        EXPECT_EQ(row[QStringLiteral("ombrel_day")], expected[i].day.toString(Qt::ISODate));
        EXPECT_EQ(row[QStringLiteral("ombrel_station")], expected[i].station);
        EXPECT_EQ(row[QStringLiteral("ombrel_field2")].toInt(), expected[i].field2);
        EXPECT_EQ(row[QStringLiteral("ombrel_field5")], expected[i].field5);
        EXPECT_EQ(row[QStringLiteral("ombrel_field6")], expected[i].field6);
    }
}

TEST_F(GdalReadBack, gpxTracksAreOnePerVehicleWithASegmentPerDay)
{
    const QList<Row> rows =
        readBack(ExportFormat::Gpx, samples::fleet(), {}, QStringLiteral("tracks"));
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[0][QStringLiteral("name")], QStringLiteral("Vehicle 3"));
    // The day with a single point is a part of its own. This prefix is what shows the split,
    // because expectCoordinates() flattens the parts into one list.
    EXPECT_TRUE(rows[0][QStringLiteral("WKT")].startsWith(
        QStringLiteral("MULTILINESTRING ((5.32205 60.39129),(")))
        << utf8(rows[0][QStringLiteral("WKT")]);
    expectCoordinates(rows[0][QStringLiteral("WKT")],
                      {{5.32205, 60.39129}, {5.3, 60.4}, {-179.999999, -0.000015}, {5.33, 60.41}});
    EXPECT_EQ(rows[1][QStringLiteral("name")], QStringLiteral("Vehicle 7"));
    expectCoordinates(rows[1][QStringLiteral("WKT")], {{18.4241, -33.925}});
}

// One way of reading KML with GDAL: name labels the test, environment holds a NAME=value setting
// for ogr2ogr.
struct KmlDriver
{
    const char* name;
    const char* environment; // how to make GDAL pick it
};

// Joins the fixture with a parameter, so the same test body runs once for each driver listed in
// the instantiation below.
class GdalReadsKml : public GdalReadBack, public testing::WithParamInterface<KmlDriver>
{
};

TEST_P(GdalReadsKml, aPlacemarkPerVehicleWithItsLastPositionAndTrack)
{
    QStringList environment;
    // Tests the first character, so a setting is passed on only if it has any text.
    if (*GetParam().environment)
        environment.append(QString::fromLatin1(GetParam().environment));
    const QList<Row> rows = readBack(ExportFormat::Kml, samples::fleet(), {}, {}, environment);
    ASSERT_EQ(rows.size(), 2);
    const Row& v3 = rows[0];
    EXPECT_TRUE(v3[QStringLiteral("WKT")].startsWith(
        QStringLiteral("GEOMETRYCOLLECTION (POINT (5.33 60.41),LINESTRING (")))
        << utf8(v3[QStringLiteral("WKT")]);
    // The first pair is the Point with the last position, the other four are the track. The track
    // ends at that same position, so 5.33 60.41 appears twice.
    expectCoordinates(
        v3[QStringLiteral("WKT")],
        {{5.33, 60.41}, {5.32205, 60.39129}, {5.3, 60.4}, {-179.999999, -0.000015}, {5.33, 60.41}});
    EXPECT_EQ(v3[QStringLiteral("Name")], QStringLiteral("Vehicle 3"));
    // The two drivers spell this column differently, so whichever one is present is used.
    const QString description = v3.contains(QStringLiteral("description"))
                                    ? v3[QStringLiteral("description")]
                                    : v3[QStringLiteral("Description")];
    // The description is HTML for the viewers: the hostile text is inert in it.
    EXPECT_FALSE(description.contains(QStringLiteral("<img")));
    // These entities are still there after GDAL has decoded the XML, so a viewer that renders the
    // description as HTML shows the tag as characters.
    EXPECT_TRUE(description.contains(QStringLiteral("&lt;img src=x onerror=alert(1)&gt;")));

    const Row& v7 = rows[1];
    EXPECT_EQ(v7[QStringLiteral("Name")], QStringLiteral("Vehicle 7"));
    // A single position gives a bare POINT: without a line there is nothing to collect.
    EXPECT_EQ(v7[QStringLiteral("WKT")], QStringLiteral("POINT (18.4241 -33.925)"));
}

INSTANTIATE_TEST_SUITE_P(Drivers, GdalReadsKml,
                         testing::Values(KmlDriver{"LIBKML", ""},
                                         KmlDriver{"KML", "GDAL_SKIP=LIBKML"}),
                         [](const testing::TestParamInfo<KmlDriver>& info) {
                             // Becomes the suffix of the test's name, where GoogleTest accepts
                             // only letters, digits and underscores.
                             return std::string(info.param.name);
                         });

TEST_F(GdalReadBack, kmlExtendedDataKeepsTheLastPositionsFields)
{
    // LIBKML reads <ExtendedData>; the plain KML driver does not.
    const QList<Row> rows = readBack(ExportFormat::Kml, samples::fleet());
    ASSERT_EQ(rows.size(), 2);
    // Index 4 is vehicle 3's last position; index 5, the last of the samples, belongs to vehicle
    // 7.
    const Position last = samples::fleet().at(4);
    EXPECT_EQ(utf8(rows[0][QStringLiteral("text")]), utf8(xmlReadBack(last.text)));
    EXPECT_EQ(rows[0][QStringLiteral("vehicle")], QStringLiteral("3"));
    EXPECT_EQ(rows[0][QStringLiteral("field5")], last.field5);
    EXPECT_EQ(rows[0][QStringLiteral("field6")], last.field6);
    EXPECT_EQ(rows[0][QStringLiteral("station")], last.station);
    // The last position has no known time, so the column is empty.
    EXPECT_EQ(rows[0][QStringLiteral("time")], QString());
    EXPECT_EQ(rows[1][QStringLiteral("text")], QStringLiteral("alone"));
}

TEST_F(GdalReadBack, geoJsonHasALineStringPerVehicleAndDayWithTheFieldsLossless)
{
    // ARRAY_AS_STRING makes the driver hand over array properties as JSON text, which is parsed
    // again below to look at single entries.
    const QList<Row> rows =
        readBack(ExportFormat::GeoJson, samples::fleet(),
                 {QStringLiteral("-oo"), QStringLiteral("ARRAY_AS_STRING=YES")});
    ASSERT_EQ(rows.size(), 3);
    expectCoordinates(rows[0][QStringLiteral("WKT")], {{5.32205, 60.39129}});
    // The prefix is checked as well as the coordinates, because expectCoordinates() ignores the
    // geometry type.
    EXPECT_TRUE(rows[0][QStringLiteral("WKT")].startsWith(QStringLiteral("POINT")));
    EXPECT_TRUE(rows[1][QStringLiteral("WKT")].startsWith(QStringLiteral("LINESTRING")));
    expectCoordinates(rows[1][QStringLiteral("WKT")],
                      {{5.3, 60.4}, {-179.999999, -0.000015}, {5.33, 60.41}});
    expectCoordinates(rows[2][QStringLiteral("WKT")], {{18.4241, -33.925}});
    EXPECT_EQ(rows[1][QStringLiteral("vehicle")].toInt(), 3);
    EXPECT_EQ(rows[2][QStringLiteral("vehicle")].toInt(), 7);

    const QJsonArray texts =
        QJsonDocument::fromJson(rows[1][QStringLiteral("text")].toUtf8()).array();
    ASSERT_EQ(texts.size(), 3);
    // Compared with the original text and not with xmlReadBack(): JSON escapes control characters,
    // so none is replaced.
    EXPECT_EQ(utf8(texts[2].toString()), utf8(samples::hostileText()));
    const QJsonArray times =
        QJsonDocument::fromJson(rows[1][QStringLiteral("time")].toUtf8()).array();
    // The null keeps its place, so the third entry still belongs to the third point of the line.
    EXPECT_EQ(times, (QJsonArray{QStringLiteral("2026-12-23T10:40:00.123Z"),
                                 QStringLiteral("2026-12-23T10:41:00.000Z"), QJsonValue::Null}));
}

TEST_F(GdalReadBack, csvRowsHaveTheCoordinatesAndTheTextWithItsLineBreaksAsLf)
{
    // The options name the columns from which the CSV driver builds a point; X is the longitude.
    const QList<Row> rows =
        readBack(ExportFormat::Csv, samples::fleet(),
                 {QStringLiteral("-oo"), QStringLiteral("X_POSSIBLE_NAMES=lon"),
                  QStringLiteral("-oo"), QStringLiteral("Y_POSSIBLE_NAMES=lat")});
    const QList<Position> expected = samples::fleet();
    // All six samples are expected, as CSV keeps the position off the globe.
    ASSERT_EQ(rows.size(), expected.size());
    for (qsizetype i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        const Row& row = rows[i];
        // The row off the globe has empty lat and lon, from which GDAL makes no geometry, so its
        // WKT is empty.
        if (expected[i].hasValidPosition())
            expectCoordinates(row[QStringLiteral("WKT")], {{expected[i].lon, expected[i].lat}});
        else
            EXPECT_EQ(row[QStringLiteral("WKT")], QString());
        EXPECT_EQ(row[QStringLiteral("vehicle")].toInt(), expected[i].vehicle);
        EXPECT_EQ(gdalTime(row[QStringLiteral("time")]), arrivalOf(expected[i]));
        EXPECT_EQ(row[QStringLiteral("field5")], expected[i].field5);
        EXPECT_EQ(row[QStringLiteral("field6")], expected[i].field6);
        // GDAL's CSV reader joins the lines of a quoted field with LF, whatever ended them.
        QString text = expected[i].text;
        // CRLF has to be replaced first: "a\r\nb" becomes "a\nb". With the lone CR first it would
        // become "a\n\nb", one line too many.
        text.replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(u'\r', u'\n');
        EXPECT_EQ(utf8(row[QStringLiteral("text")]), utf8(text));
    }
}

TEST_F(GdalReadBack, aNulInTheTextArrivesAsItsControlPictureInXmlAndCsv)
{
    const QList<Position> positions = {samples::position(
        1, 60, 5, QDate(2026, 12, 23), std::nullopt, samples::hostileTextWithNul())};
    const QString expected = QString::fromUtf16(u"before\u2400after");
    const QList<Row> gpx =
        readBack(ExportFormat::Gpx, positions, {}, QStringLiteral("track_points"));
    ASSERT_EQ(gpx.size(), 1);
    EXPECT_EQ(utf8(gpx[0][QStringLiteral("desc")]), utf8(expected));
    const QList<Row> kml = readBack(ExportFormat::Kml, positions);
    ASSERT_EQ(kml.size(), 1);
    // Read from the extended data, which needs the LIBKML driver; no driver is skipped here.
    EXPECT_EQ(utf8(kml[0][QStringLiteral("text")]), utf8(expected));
    // No coordinate columns are named in this call, as only the text is looked at.
    const QList<Row> csv = readBack(ExportFormat::Csv, positions);
    ASSERT_EQ(csv.size(), 1);
    EXPECT_EQ(utf8(csv[0][QStringLiteral("text")]), utf8(expected));
}

// Texts a spreadsheet would run as formulas come out as text, with their leading "'"; the numbers
// we write (coordinates, field 2) stay numbers.
TEST_F(GdalReadBack, csvTextsThatLookLikeFormulasAreText)
{
    // One text for each leading character that is covered: =, +, -, @ and tab.
    const QStringList texts = {QStringLiteral("=HYPERLINK(\"http://evil.example\",\"x\")"),
                               QStringLiteral("+1+SUM(2)"), QStringLiteral("-2+3"),
                               QStringLiteral("@SUM(1+1)"), QStringLiteral("\t=1+1")};
    QList<Position> positions;
    for (qsizetype i = 0; i < texts.size(); ++i) {
        // Both coordinates are negative on purpose: they begin with a minus like one of the texts,
        // but must not get the apostrophe.
        Position p = samples::position(int(i + 1), -33.5, -70.25, QDate(2026, 12, 23), std::nullopt,
                                       texts[i]);
        p.field5 = texts[i];
        // A number with a leading minus, next to field5, which holds the same formula text as the
        // text column.
        p.field2 = -7;
        positions.append(p);
    }
    // AUTODETECT_TYPE lets GDAL derive column types from the values, so the rows are read with
    // numbers recognised as such.
    const QList<Row> rows = readBack(ExportFormat::Csv, positions,
                                     {QStringLiteral("-oo"), QStringLiteral("X_POSSIBLE_NAMES=lon"),
                                      QStringLiteral("-oo"), QStringLiteral("Y_POSSIBLE_NAMES=lat"),
                                      QStringLiteral("-oo"), QStringLiteral("AUTODETECT_TYPE=YES")});
    ASSERT_EQ(rows.size(), texts.size());
    for (qsizetype i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        // The apostrophe is part of the value and comes back with it. For the fourth text the cell
        // reads '@SUM(1+1).
        EXPECT_EQ(utf8(rows[i][QStringLiteral("text")]), utf8(u'\'' + texts[i]));
        EXPECT_EQ(utf8(rows[i][QStringLiteral("field5")]), utf8(u'\'' + texts[i]));
        EXPECT_EQ(rows[i][QStringLiteral("field2")], QStringLiteral("-7"));
        // A point comes out only if GDAL could read lat and lon as numbers, which an apostrophe in
        // front would have prevented.
        expectCoordinates(rows[i][QStringLiteral("WKT")], {{-70.25, -33.5}});
    }
}

} // namespace
