// The structure of each export format, read back with Qt's XML and JSON readers and a strict CSV
// reader: tracks, segments and placemarks per vehicle and day, single points, positions outside
// the globe, times known and unknown, the hostile text, and writing to a device.

#include "tests/fleet/export/CsvReader.h"
#include "tests/fleet/export/ExportSamples.h"
#include "fleet/export/Export.h"

#include <QBuffer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QXmlStreamReader>

#include <gtest/gtest.h>

using namespace fleet;

namespace {

// Turns text into a std::string, which GoogleTest prints as characters when a comparison fails and
// which can be streamed into a failure message with <<.
std::string utf8(const QString& text)
{
    return text.toStdString();
}

// What an XML reader gives back for a radio text: the C0 controls XML cannot hold are their
// Control Pictures.
QString xmlReadBack(const QString& text)
{
    QString out;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        // BEL (0x07) becomes 0x2400 + 0x07 = U+2407. Tab, LF and CR stay because XML 1.0 allows
        // them. A CR in the text then matches only if the document holds it as a character
        // reference, since a parser turns a literal CR into LF.
        out +=
            (u < 0x20 && u != u'\t' && u != u'\n' && u != u'\r') ? QChar(char16_t(0x2400 + u)) : c;
    }
    return out;
}

QString htmlEscaped(const QString& text)
{
    // toHtmlEscaped() handles <, >, & and the double quote but leaves the apostrophe alone. The
    // apostrophe has to be replaced afterwards: done first, the & of &#39; would itself be escaped
    // to &amp;#39;.
    return text.toHtmlEscaped().replace(u'\'', QStringLiteral("&#39;"));
}

// Values are kept as the text found in the document, so a test sees how a number was written and
// not just its value. An element that is absent leaves its string null, which compares equal to
// QString().
struct GpxPoint
{
    QString lat, lon, time, desc, day, field5;
};

// Segments and their points stay in document order; the outer list is the segments, the inner one
// the points of a segment.
struct GpxTrack
{
    QString name;
    QList<QList<GpxPoint>> segments;
};

// The tracks of a GPX 1.1 document; fails the test on any XML error.
QList<GpxTrack> readGpx(const QByteArray& bytes)
{
    QList<GpxTrack> tracks;
    QXmlStreamReader xml(bytes);
    const QString gpxNs = QStringLiteral("http://www.topografix.com/GPX/1/1");
    while (!xml.atEnd()) {
        // On malformed XML readNext() returns Invalid, which is false, and atEnd() then turns
        // true. The loop ends there, and the error is reported by the check after it.
        if (!xml.readNext() || !xml.isStartElement())
            continue;
        // name() is the local name without a namespace prefix, so the extension elements day and
        // field5 match whatever prefix they carry.
        const QStringView name = xml.name();
        if (name == u"gpx") {
            EXPECT_EQ(xml.namespaceUri(), gpxNs);
            EXPECT_EQ(xml.attributes().value(QStringLiteral("version")), u"1.1");
        } else if (name == u"trk") {
            tracks.append(GpxTrack{});
        } else if (name == u"name" && !tracks.isEmpty()) {
            // The isEmpty() guard skips a name that stands before the first trk. readElementText()
            // also raises an error if it meets a child element, so text that slipped through as
            // markup fails the test.
            tracks.back().name = xml.readElementText();
        } else if (name == u"trkseg") {
            tracks.back().segments.append(QList<GpxPoint>{});
        } else if (name == u"trkpt") {
            GpxPoint p;
            p.lat = xml.attributes().value(QStringLiteral("lat")).toString();
            p.lon = xml.attributes().value(QStringLiteral("lon")).toString();
            // back() needs an open track and segment, which GPX nesting provides: trk, then
            // trkseg, then trkpt. For the same reason time and desc may not occur ahead of the
            // first trkpt, or the branches below would index an empty list.
            tracks.back().segments.back().append(p);
        } else if (name == u"time") {
            tracks.back().segments.back().back().time = xml.readElementText();
        } else if (name == u"desc") {
            tracks.back().segments.back().back().desc = xml.readElementText();
        } else if (name == u"day") {
            tracks.back().segments.back().back().day = xml.readElementText();
        } else if (name == u"field5") {
            tracks.back().segments.back().back().field5 = xml.readElementText();
        }
    }
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to
    // return its tracks. The caller gets whatever was read before the error.
    EXPECT_FALSE(xml.hasError()) << utf8(xml.errorString());
    return tracks;
}

TEST(GpxExport, oneTrackPerVehicleOneSegmentPerDayPointsOnTheGlobeOnly)
{
    const QList<GpxTrack> tracks = readGpx(exportToBytes(ExportFormat::Gpx, samples::fleet()));
    // The sizes are asserted before indexing, so a wrong structure ends the test instead of
    // reading past a list.
    ASSERT_EQ(tracks.size(), 2);
    EXPECT_EQ(tracks[0].name, QStringLiteral("Vehicle 3"));
    // Vehicle 3 has positions on two days, hence two segments: the single late one of the 22nd and
    // those of the 23rd.
    ASSERT_EQ(tracks[0].segments.size(), 2);
    ASSERT_EQ(tracks[0].segments[0].size(), 1);
    const GpxPoint& late = tracks[0].segments[0][0];
    EXPECT_EQ(late.lat, QStringLiteral("60.39129"));
    EXPECT_EQ(late.lon, QStringLiteral("5.32205"));
    EXPECT_EQ(late.time, QStringLiteral("2026-12-22T23:59:59.999Z"));
    EXPECT_EQ(late.day, QStringLiteral("2026-12-22"));

    const QList<GpxPoint>& day23 = tracks[0].segments[1];
    ASSERT_EQ(day23.size(), 3); // the position off the globe is left out
    EXPECT_EQ(day23[0].desc, QStringLiteral("first"));
    // Compared as text to pin plain decimal notation: a general number format would give -1.5e-05
    // here, and GPX latitudes are xsd:decimal, which has no exponent.
    EXPECT_EQ(day23[1].lat, QStringLiteral("-0.000015"));
    EXPECT_EQ(day23[1].lon, QStringLiteral("-179.999999"));
    EXPECT_EQ(day23[2].time, QString()); // unknown: no <time>
    EXPECT_EQ(utf8(day23[2].desc), utf8(xmlReadBack(samples::hostileText())));
    EXPECT_EQ(day23[2].field5, QStringLiteral("5,3"));

    EXPECT_EQ(tracks[1].name, QStringLiteral("Vehicle 7"));
    ASSERT_EQ(tracks[1].segments.size(), 1);
    ASSERT_EQ(tracks[1].segments[0].size(), 1);
}

// Points and line strings are lists so that a surplus geometry shows up as an extra entry instead
// of overwriting the first.
struct KmlPlacemark
{
    QString name, description, when;
    QStringList points;      // "lon,lat" of each Point
    QStringList lineStrings; // the coordinates text of each LineString
    // Keyed by the name attribute of Data. value() gives an empty string for a name that is not
    // there, so absent and empty look alike.
    QMap<QString, QString> data;
};

QList<KmlPlacemark> readKml(const QByteArray& bytes)
{
    QList<KmlPlacemark> placemarks;
    QXmlStreamReader xml(bytes);
    // Point and LineString both hold their text in a coordinates child, so the last one opened is
    // remembered to decide which list that text joins.
    QString geometry;
    // The name sits on Data but the text in its value child, which is a later token, so the name
    // is carried over.
    QString dataName;
    while (!xml.atEnd()) {
        if (!xml.readNext() || !xml.isStartElement())
            continue;
        const QStringView name = xml.name();
        if (name == u"kml") {
            EXPECT_EQ(xml.namespaceUri(), u"http://www.opengis.net/kml/2.2");
        } else if (name == u"Placemark") {
            placemarks.append(KmlPlacemark{});
        } else if (placemarks.isEmpty()) {
            // Elements ahead of the first Placemark, such as a name of the document itself, belong
            // to no placemark, and back() would have nothing to return.
            continue;
        } else if (name == u"name") {
            placemarks.back().name = xml.readElementText();
        } else if (name == u"description") {
            placemarks.back().description = xml.readElementText();
        } else if (name == u"when") {
            placemarks.back().when = xml.readElementText();
        } else if (name == u"Point" || name == u"LineString") {
            // Copied into a QString because the view from name() is valid only until the reader
            // moves on.
            geometry = name.toString();
        } else if (name == u"coordinates") {
            (geometry == u"Point" ? placemarks.back().points : placemarks.back().lineStrings)
                .append(xml.readElementText());
        } else if (name == u"Data") {
            dataName = xml.attributes().value(QStringLiteral("name")).toString();
        } else if (name == u"value") {
            placemarks.back().data[dataName] = xml.readElementText();
        }
    }
    EXPECT_FALSE(xml.hasError()) << utf8(xml.errorString());
    return placemarks;
}

TEST(KmlExport, aPlacemarkPerVehicleWithItsLastPositionAndItsTrack)
{
    const QList<KmlPlacemark> placemarks =
        readKml(exportToBytes(ExportFormat::Kml, samples::fleet()));
    ASSERT_EQ(placemarks.size(), 2);

    const KmlPlacemark& v3 = placemarks[0];
    EXPECT_EQ(v3.name, QStringLiteral("Vehicle 3"));
    // KML puts the longitude first, the reverse of the usual lat, lon.
    EXPECT_EQ(v3.points, QStringList{QStringLiteral("5.33,60.41")});
    // One line runs across both days, where GPX starts a new segment. Of vehicle 3's five
    // positions the one off the globe is missing, which leaves four pairs separated by spaces.
    EXPECT_EQ(v3.lineStrings, QStringList{QStringLiteral(
                                  "5.32205,60.39129 5.3,60.4 -179.999999,-0.000015 5.33,60.41")});
    EXPECT_EQ(v3.when, QString()); // the last position's time of day is unknown
    // Viewers show the description as HTML: the text arrives there as text, never as markup.
    EXPECT_EQ(utf8(v3.description), utf8(htmlEscaped(xmlReadBack(samples::hostileText()))));
    // The same text in the extended data is not HTML-escaped: it only went through the XML
    // replacement of control characters.
    EXPECT_EQ(utf8(v3.data.value(QStringLiteral("text"))),
              utf8(xmlReadBack(samples::hostileText())));
    EXPECT_EQ(v3.data.value(QStringLiteral("vehicle")), QStringLiteral("3"));
    EXPECT_EQ(v3.data.value(QStringLiteral("field6")), QStringLiteral("six \"3\""));

    const KmlPlacemark& v7 = placemarks[1];
    EXPECT_EQ(v7.name, QStringLiteral("Vehicle 7"));
    EXPECT_EQ(v7.points, QStringList{QStringLiteral("18.4241,-33.925")});
    EXPECT_TRUE(v7.lineStrings.isEmpty()); // one point makes no line
}

TEST(KmlExport, theLastPositionCarriesItsTimeWhenKnown)
{
    QList<Position> positions = samples::fleet();
    // The two removals drop vehicle 7's only position and then vehicle 3's last one, whose time is
    // unknown. Vehicle 3 then ends at its 10:41 position and is the only vehicle left.
    positions.removeLast();
    positions.removeLast();
    const QList<KmlPlacemark> placemarks = readKml(exportToBytes(ExportFormat::Kml, positions));
    ASSERT_EQ(placemarks.size(), 1);
    EXPECT_EQ(placemarks[0].points, QStringList{QStringLiteral("-179.999999,-0.000015")});
    EXPECT_EQ(placemarks[0].when, QStringLiteral("2026-12-23T10:41:00.000Z"));
    EXPECT_EQ(placemarks[0].data.value(QStringLiteral("time")), placemarks[0].when);
}

QJsonArray geoJsonFeatures(const QByteArray& bytes)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
    // On a parse error the document is null and the returned array empty. This check is what tells
    // broken JSON from a collection without features, which some tests expect.
    EXPECT_EQ(error.error, QJsonParseError::NoError) << utf8(error.errorString());
    EXPECT_EQ(doc.object().value(u"type").toString(), QStringLiteral("FeatureCollection"));
    return doc.object().value(u"features").toArray();
}

TEST(GeoJsonExport, aLineStringPerVehicleAndDayAndAPointForASinglePosition)
{
    const QJsonArray features =
        geoJsonFeatures(exportToBytes(ExportFormat::GeoJson, samples::fleet()));
    // Three features: vehicle 3 on the 22nd, vehicle 3 on the 23rd, and vehicle 7.
    ASSERT_EQ(features.size(), 3);

    const QJsonObject single = features[0].toObject();
    EXPECT_EQ(single.value(u"geometry")[u"type"].toString(), QStringLiteral("Point"));
    // Compared as numbers with exact equality, so the written digits must parse back to the same
    // double. Longitude comes first.
    EXPECT_EQ(single.value(u"geometry")[u"coordinates"].toArray(), (QJsonArray{5.32205, 60.39129}));
    EXPECT_EQ(single.value(u"properties")[u"vehicle"].toInt(), 3);
    EXPECT_EQ(single.value(u"properties")[u"day"].toString(), QStringLiteral("2026-12-22"));
    // The time is an array even for a single point, so properties have the same shape for Point
    // and LineString.
    EXPECT_EQ(single.value(u"properties")[u"time"].toArray(),
              QJsonArray{QStringLiteral("2026-12-22T23:59:59.999Z")});

    const QJsonObject line = features[1].toObject();
    EXPECT_EQ(line.value(u"geometry")[u"type"].toString(), QStringLiteral("LineString"));
    EXPECT_EQ(line.value(u"geometry")[u"coordinates"].toArray(),
              (QJsonArray{QJsonArray{5.3, 60.4}, QJsonArray{-179.999999, -0.000015},
                          QJsonArray{5.33, 60.41}}));
    const QJsonObject properties = line.value(u"properties").toObject();
    EXPECT_EQ(properties.value(u"day").toString(), QStringLiteral("2026-12-23"));
    // An unknown time is a null and is not left out, so entry i of the array still belongs to
    // coordinate i.
    EXPECT_EQ(properties.value(u"time").toArray(),
              (QJsonArray{QStringLiteral("2026-12-23T10:40:00.123Z"),
                          QStringLiteral("2026-12-23T10:41:00.000Z"), QJsonValue::Null}));
    EXPECT_EQ(properties.value(u"field2").toArray(), (QJsonArray{30, 30, 30}));
    // These arrays run parallel to the three coordinates too; the position off the globe must be
    // missing from them as well.
    for (const char16_t* key : {u"station", u"field5", u"field6", u"text"})
        EXPECT_EQ(properties.value(QStringView(key)).toArray().size(), 3)
            << utf8(QString::fromUtf16(key));
    // JSON can escape any control character, so the text comes back unchanged, without the Control
    // Pictures of the XML formats.
    EXPECT_EQ(properties.value(u"text").toArray().at(2).toString(), samples::hostileText());

    EXPECT_EQ(features[2].toObject().value(u"properties")[u"vehicle"].toInt(), 7);
    EXPECT_EQ(features[2].toObject().value(u"geometry")[u"type"].toString(),
              QStringLiteral("Point"));
}

TEST(CsvExport, aHeaderAndARowPerPositionWithEmptyCoordinatesOffTheGlobe)
{
    const QByteArray bytes = exportToBytes(ExportFormat::Csv, samples::fleet());
    EXPECT_TRUE(bytes.startsWith("vehicle,time,day,station,lat,lon,field2,field5,field6,text\r\n"));
    // The last record ends with CRLF as well.
    EXPECT_TRUE(bytes.endsWith("alone\r\n"));
    const auto records = readCsv(QString::fromUtf8(bytes));
    ASSERT_TRUE(records);
    // The header plus six positions. Record 0 is the header, so position i of the samples is
    // record i + 1.
    ASSERT_EQ(records->size(), 7);
    // Ten fields in each record shows that commas, quotes and line breaks inside the texts did not
    // split one.
    for (const QStringList& record : *records)
        EXPECT_EQ(record.size(), 10);
    EXPECT_EQ(records->at(1),
              (QStringList{"3", "2026-12-22T23:59:59.999Z", "2026-12-22", "127.0.0.1:40001",
                           "60.39129", "5.32205", "30", "5,3", "six \"3\"", "late"}));
    // mid(4, 2) takes the lat and lon columns. The row itself stays, unlike in the map formats,
    // which drop the position.
    EXPECT_EQ(records->at(3).mid(4, 2), (QStringList{"", ""}));
    EXPECT_EQ(records->at(3).at(9), QStringLiteral("off the globe"));
    EXPECT_EQ(records->at(5).at(1), QString());
    EXPECT_EQ(records->at(5).at(9), samples::hostileText());
}

TEST(Export, aVehicleWithoutAPositionOnTheGlobeHasNoTrackButKeepsItsRows)
{
    // Three ways to be off the globe: latitude beyond -90, longitude beyond 180, and NaN. NaN
    // needs its own case because it is neither below -90 nor above 90, so a check for being
    // outside the range would let it pass.
    const QList<Position> positions = {
        samples::position(5, -90.5, 10, QDate(2026, 12, 23), std::nullopt, QStringLiteral("south")),
        samples::position(5, 10, 180.25, QDate(2026, 12, 23), std::nullopt, QStringLiteral("east")),
        samples::position(5, qQNaN(), 10, QDate(2026, 12, 23), std::nullopt, QStringLiteral("nan")),
    };
    // The readers fail the test on malformed input, so an empty result here means a well-formed
    // document without tracks.
    EXPECT_TRUE(readGpx(exportToBytes(ExportFormat::Gpx, positions)).isEmpty());
    EXPECT_TRUE(readKml(exportToBytes(ExportFormat::Kml, positions)).isEmpty());
    EXPECT_TRUE(geoJsonFeatures(exportToBytes(ExportFormat::GeoJson, positions)).isEmpty());
    const auto records = readCsv(QString::fromUtf8(exportToBytes(ExportFormat::Csv, positions)));
    ASSERT_TRUE(records);
    EXPECT_EQ(records->size(), 4);
}

TEST(Export, nothingToExportGivesAnEmptyButValidDocument)
{
    EXPECT_TRUE(readGpx(exportToBytes(ExportFormat::Gpx, {})).isEmpty());
    EXPECT_TRUE(readKml(exportToBytes(ExportFormat::Kml, {})).isEmpty());
    EXPECT_TRUE(geoJsonFeatures(exportToBytes(ExportFormat::GeoJson, {})).isEmpty());
    EXPECT_EQ(exportToBytes(ExportFormat::Csv, {}),
              QByteArray("vehicle,time,day,station,lat,lon,field2,field5,field6,text\r\n"));
}

TEST(Export, charactersAboveAsciiAreWrittenAsUtf8)
{
    // In Latin-1, 0xE9 is U+00E9 and 0xFF is U+00FF; in UTF-8 they are C3 A9 and C3 BF, the bytes
    // looked for below.
    const QList<Position> positions = {samples::position(1, 1, 1, QDate(2026, 12, 23), std::nullopt,
                                                         QString::fromLatin1("caf\xe9 \xff"))};
    for (const ExportFormat format :
         {ExportFormat::Gpx, ExportFormat::Kml, ExportFormat::GeoJson, ExportFormat::Csv}) {
        const QByteArray bytes = exportToBytes(format, positions);
        EXPECT_TRUE(bytes.contains("caf\xc3\xa9 \xc3\xbf")) << utf8(exportFormatName(format));
        EXPECT_FALSE(bytes.contains("caf\xe9")) << utf8(exportFormatName(format));
    }
}

TEST(Export, manyPositionsAreWrittenWholeToAFile)
{
    QList<Position> positions;
    for (int i = 0; i < 20000; ++i) {
        // i / 1000 gives vehicles 0 to 19 with 1000 positions each on one day, hence 20 features.
        // The coordinates stay on the globe, from 60, 5 to 60.19999, 4.80001, so none is dropped.
        positions.append(samples::position(
            i / 1000, 60 + i * 1e-5, 5 - i * 1e-5, QDate(2026, 12, 23),
            samples::utc(2026, 12, 23, 8, 0, 0).addMSecs(i), samples::hostileText()));
    }
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile file(dir.filePath(QStringLiteral("fleet.geojson")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    EXPECT_TRUE(writeExport(ExportFormat::GeoJson, positions, file));
    // Closing flushes QFile's buffer, and the file has to be closed before it can be opened again
    // for reading.
    file.close();
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray written = file.readAll();
    EXPECT_EQ(written, exportToBytes(ExportFormat::GeoJson, positions));
    const QJsonArray features = geoJsonFeatures(written);
    ASSERT_EQ(features.size(), 20);
    qsizetype points = 0;
    for (const QJsonValue& feature : features)
        points += feature[u"geometry"][u"coordinates"].toArray().size();
    // 20 lines of 1000 points: none lost or written twice.
    EXPECT_EQ(points, 20000);
}

TEST(WriteExport, failsOnADeviceThatIsNotWritable)
{
    QByteArray bytes("kept");
    // The buffer works directly on bytes, so a write that got through would show in the comparison
    // at the end.
    QBuffer readOnly(&bytes);
    ASSERT_TRUE(readOnly.open(QIODevice::ReadOnly));
    EXPECT_FALSE(writeExport(ExportFormat::Csv, samples::fleet(), readOnly));
    // Never opened, so it is not writable either.
    QBuffer closed;
    EXPECT_FALSE(writeExport(ExportFormat::Gpx, samples::fleet(), closed));
    EXPECT_EQ(bytes, QByteArray("kept"));
}

TEST(WriteExport, failsWhenTheDiskIsFull)
{
    // On Linux this device accepts being opened, but writing to it fails with "no space left on
    // device".
    QFile full(QStringLiteral("/dev/full"));
    if (!full.exists())
        GTEST_SKIP() << "no /dev/full";
    // Unbuffered, so the failure reaches the write itself. With buffering, a small export could
    // sit in QFile's buffer and fail only when flushed.
    ASSERT_TRUE(full.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
    EXPECT_FALSE(writeExport(ExportFormat::Kml, samples::fleet(), full));
}

} // namespace
