// The report's files: the CSV read back by a strict reader (rows in time order, the columns each
// kind fills, the formula guard), the JSON's shape and nulls, the text's words, and the ZIP's
// layout that OpenDocument readers rely on (the spreadsheet's cells are read back by python3-odf
// in ReportCommandTest).

#include "fleet/report/ReportOutput.h"

#include "tests/fleet/export/CsvReader.h"
#include "tests/fleet/report/Tracks.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>
#include <zlib.h>

using namespace fleet;

namespace {

// Vehicle 12 parked, then a trip, a stop and a trip; vehicle 4 with one report only.
Report sampleReport(bool speeds)
{
    // Vehicle 12 stands from 08:00 to 08:10, drives 1000 m north until 08:11:40, stands until
    // 08:21:40 and drives 500 m east until 08:22:30. That is 150 s of driving and 1200 s of stops,
    // the totals the CSV and text tests look for.
    Track a(12, 60.0, 5.0);
    a.wait(10, 60).move(10, 10, 100, 0, 36).wait(10, 60).move(5, 10, 0, 100, 36);
    Track b(4, 61.0, 5.0);
    ReportSettings settings;
    settings.fields.field2IsSpeed = speeds;
    settings.fields.field2Name = QStringLiteral("Speed");
    settings.fields.field2Unit = QStringLiteral("km/h");
    ReportBuilder builder(settings, kTrackStart, kTrackStart.addDays(1));
    builder.add(b.positions + a.positions);
    Report r = builder.finish();
    // One name begins like a spreadsheet formula, the other holds a comma and quotes, so the CSV
    // has to guard the first and quote the second.
    r.names = {{12, QStringLiteral("=cmd|' /C calc'!A0")}, {4, QStringLiteral("Ferry, \"Nord\"")}};
    return r;
}

quint16 le16(const QByteArray& b, qsizetype at)
{
    // Each byte goes through quint8 first, because a plain char may be signed and a byte from 0x80
    // up would then set all the upper bits. Bytes 50 4b give 0x4b50.
    return quint16(quint8(b[at])) | quint16(quint8(b[at + 1])) << 8;
}
quint32 le32(const QByteArray& b, qsizetype at)
{
    // The upper half is widened before the shift; left as quint16 it would be promoted to int, and
    // shifting a set top bit by 16 overflows that. Bytes 50 4b 03 04 give 0x04034b50.
    return quint32(le16(b, at)) | quint32(le16(b, at + 2)) << 16;
}

} // namespace

TEST(ReportCsv, readsBackAsOneTableInTimeOrderWithTheNameGuarded)
{
    const auto records =
        readCsv(QString::fromUtf8(reportToBytes(ReportFormat::Csv, sampleReport(true))));
    ASSERT_TRUE(records);
    const QList<QStringList>& rows = *records;
    ASSERT_EQ(rows.size(),
              1 + 2 + 4); // header; vehicle 4's summary; 12's summary, stop, trip, stop, trip
    const QStringList header = rows[0];
    for (const QStringList& row : rows)
        EXPECT_EQ(row.size(), header.size());
    // An unknown column gives index -1, for which value() returns an empty string. A check for an
    // empty cell therefore proves something only because the same column is read with a value in
    // another row, as lat, distance_m and field2_max are.
    auto cell = [&](int row, const char* column) {
        return rows[row].value(header.indexOf(QLatin1String(column)));
    };
    EXPECT_EQ(cell(1, "vehicle"), QStringLiteral("4"));
    EXPECT_EQ(cell(1, "name"), QStringLiteral("Ferry, \"Nord\""));
    EXPECT_EQ(cell(1, "kind"), QStringLiteral("summary"));
    EXPECT_EQ(cell(1, "distance_m"), QStringLiteral("0.0"));
    QStringList kinds;
    for (int i = 2; i < rows.size(); ++i) {
        kinds.append(cell(i, "kind"));
        // The CSV puts an apostrophe before the name so that a spreadsheet takes it as text; the
        // JSON and text tests expect the same name without it.
        EXPECT_EQ(cell(i, "name"), QStringLiteral("'=cmd|' /C calc'!A0"));
    }
    EXPECT_EQ(kinds, (QStringList{QStringLiteral("summary"), QStringLiteral("stop"),
                                  QStringLiteral("trip"), QStringLiteral("stop"),
                                  QStringLiteral("trip")}));
    // The summary: first and last report, distance, driving and stop time.
    EXPECT_EQ(cell(2, "start"), QStringLiteral("2026-12-23T08:00:00.000Z"));
    EXPECT_EQ(cell(2, "distance_m"), QStringLiteral("1500.0"));
    EXPECT_EQ(cell(2, "driving_s"), QStringLiteral("150"));
    EXPECT_EQ(cell(2, "stop_s"), QStringLiteral("1200"));
    EXPECT_EQ(cell(2, "lat"), QString());
    // The first stop: ten minutes parked where the day began.
    EXPECT_EQ(cell(3, "duration_s"), QStringLiteral("600"));
    EXPECT_EQ(cell(3, "lat"), QStringLiteral("60"));
    EXPECT_EQ(cell(3, "distance_m"), QString());
    EXPECT_EQ(cell(3, "field2_max"), QString());
    // The first trip: 1 km at 36 km/h.
    EXPECT_EQ(cell(4, "start"), QStringLiteral("2026-12-23T08:10:00.000Z"));
    EXPECT_EQ(cell(4, "distance_m"), QStringLiteral("1000.0"));
    EXPECT_EQ(cell(4, "field2_max"), QStringLiteral("36.0"));
    // The trip starts at the stop's last report, so its ten moves make eleven positions.
    EXPECT_EQ(cell(4, "positions"), QStringLiteral("11"));
    // 1000 m is about 0.00899 of a degree of latitude; left(7) cuts the digits off without
    // rounding.
    EXPECT_EQ(cell(4, "end_lat").left(7), QStringLiteral("60.0089"));
}

TEST(ReportJson, holdsEveryVehicleWithNullsWhereFieldTwoIsNoSpeed)
{
    for (const bool speeds : {true, false}) {
        const QJsonObject json =
            QJsonDocument::fromJson(reportToBytes(ReportFormat::Json, sampleReport(speeds)))
                .object();
        ASSERT_FALSE(json.isEmpty());
        EXPECT_EQ(json[QStringLiteral("from")].toString(),
                  QStringLiteral("2026-12-23T08:00:00.000Z"));
        EXPECT_EQ(json[QStringLiteral("settings")][QStringLiteral("field2_is_speed")].toBool(),
                  speeds);
        const QJsonArray vehicles = json[QStringLiteral("vehicles")].toArray();
        ASSERT_EQ(vehicles.size(), 2);
        EXPECT_EQ(vehicles[0][QStringLiteral("vehicle")].toInt(), 4);
        EXPECT_TRUE(vehicles[0][QStringLiteral("trips")].toArray().isEmpty());
        const QJsonObject tug = vehicles[1].toObject();
        EXPECT_EQ(tug[QStringLiteral("name")].toString(), QStringLiteral("=cmd|' /C calc'!A0"));
        const QJsonArray trips = tug[QStringLiteral("trips")].toArray();
        ASSERT_EQ(trips.size(), 2);
        EXPECT_EQ(trips[1][QStringLiteral("distance_m")].toDouble(), 500);
        // isNull() is false for a missing key, which reads as undefined, so without speeds the key
        // has to be there with an explicit null.
        EXPECT_EQ(trips[1][QStringLiteral("field2_max")].isNull(), !speeds);
        EXPECT_EQ(tug[QStringLiteral("stops")].toArray().size(), 2);
        EXPECT_EQ(tug[QStringLiteral("stops")][1][QStringLiteral("arrival")].toString(),
                  QStringLiteral("2026-12-23T08:11:40.000Z"));
    }
}

TEST(ReportText, saysWhatEachVehicleDidAndWhenThereIsNothing)
{
    const QString text = QString::fromUtf8(reportToBytes(ReportFormat::Text, sampleReport(true)));
    EXPECT_TRUE(text.contains(QStringLiteral("Vehicle 12 (=cmd|' /C calc'!A0)")));
    EXPECT_TRUE(text.contains(
        QStringLiteral("distance 1.500 km, driving 2 min 30 s, stopped 20 min 00 s")));
    EXPECT_TRUE(text.contains(QStringLiteral("  trips: 2\n")));
    // The standing report each trip starts from carries a field2 of 0; counting it would pull the
    // mean below 36.
    EXPECT_TRUE(text.contains(QStringLiteral("Speed (km/h) max 36.0 mean 36.0")));
    EXPECT_FALSE(text.contains(QStringLiteral("No positions")));

    ReportBuilder empty({}, kTrackStart, kTrackStart.addDays(1));
    EXPECT_TRUE(QString::fromUtf8(reportToBytes(ReportFormat::Text, empty.finish()))
                    .contains(QStringLiteral("No positions in this window.")));
}

TEST(ReportOds, theMimetypeComesFirstStoredWhereReadersLookAndEveryEntryIsWhole)
{
    const QByteArray zip = reportToBytes(ReportFormat::Ods, sampleReport(true));
    const QByteArray mime = "application/vnd.oasis.opendocument.spreadsheet";
    // le16 and le32 do not check bounds; the fixed offsets below reach 84 bytes in, 38 of header
    // and name plus 46 of type.
    ASSERT_GT(zip.size(), 100);
    EXPECT_EQ(le32(zip, 0), 0x04034b50u);
    EXPECT_EQ(le16(zip, 8), 0);  // stored
    EXPECT_EQ(le16(zip, 26), 8); // "mimetype"
    EXPECT_EQ(le16(zip, 28), 0); // no extra field
    EXPECT_EQ(zip.mid(30, 8), "mimetype");
    EXPECT_EQ(zip.mid(38, mime.size()), mime);

    // Walk the local entries: each one's CRC matches what it holds once inflated.
    QStringList names;
    qsizetype at = 0;
    // The walk stops at the first signature that is not a local header's, expected to be the
    // directory's. Stepping works only while each local header carries its real sizes; zeros
    // there, with a data descriptor after the data, would lead it astray.
    while (le32(zip, at) == 0x04034b50u) {
        const quint16 method = le16(zip, at + 8);
        const quint32 crc = le32(zip, at + 14);
        const quint32 packed = le32(zip, at + 18);
        const quint32 size = le32(zip, at + 22);
        const quint16 nameLength = le16(zip, at + 26);
        const qsizetype data = at + 30 + nameLength + le16(zip, at + 28);
        names.append(QString::fromLatin1(zip.mid(at + 30, nameLength)));
        QByteArray plain(size, Qt::Uninitialized);
        if (method == 8) {
            z_stream s{};
            // Negative window bits mean raw deflate, as ZIP entries hold it; with 15, inflate
            // would look for a zlib header and fail.
            ASSERT_EQ(inflateInit2(&s, -15), Z_OK);
            s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zip.constData() + data));
            s.avail_in = packed;
            s.next_out = reinterpret_cast<Bytef*>(plain.data());
            s.avail_out = size;
            // Z_STREAM_END in this one call means the stream fitted in the size the header gives.
            // Were it shorter, the CRC below would run over bytes never written.
            EXPECT_EQ(inflate(&s, Z_FINISH), Z_STREAM_END) << names.back().toStdString();
            inflateEnd(&s);
        } else {
            plain = zip.mid(data, packed);
        }
        EXPECT_EQ(crc32(0, reinterpret_cast<const Bytef*>(plain.constData()), uInt(plain.size())),
                  crc)
            << names.back().toStdString();
        if (names.back() == QStringLiteral("content.xml")) {
            EXPECT_TRUE(plain.contains("<table:table table:name=\"Trips\">"));
        }
        at = data + packed;
    }
    EXPECT_EQ(names,
              (QStringList{QStringLiteral("mimetype"), QStringLiteral("META-INF/manifest.xml"),
                           QStringLiteral("content.xml")}));
    // Then the central directory and its end, which says where the directory starts.
    EXPECT_EQ(le32(zip, at), 0x02014b50u);
    // The end record is 22 bytes long when it has no comment, so it is found by counting back from
    // the end.
    const qsizetype end = zip.size() - 22;
    EXPECT_EQ(le32(zip, end), 0x06054b50u);
    EXPECT_EQ(le16(zip, end + 10), 3);
    EXPECT_EQ(le32(zip, end + 16), quint32(at));
    EXPECT_EQ(le32(zip, end + 12), quint32(end - at));
    // One report, one set of bytes.
    EXPECT_EQ(reportToBytes(ReportFormat::Ods, sampleReport(true)), zip);
}
