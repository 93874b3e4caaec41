// The escaping rules of the export formats, checked against Qt's own XML and JSON readers for
// every character a Latin-1 radio text can hold, plus the number, time and grouping helpers.

#include "fleet/export/ExportText.h"

#include "tests/fleet/export/ExportSamples.h"
#include "fleet/export/Export.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QXmlStreamReader>

#include <gtest/gtest.h>

using namespace fleet;
using namespace fleet::detail;

namespace {

// Both texts end at their first NUL, so a NUL inside a text cannot be put in a table and has tests
// of its own.
struct EscapeCase
{
    const char16_t* text;
    const char16_t* expected;
};

// Comparing std::string lets a failing check print readable text instead of raw QString contents.
std::string utf8(const QString& text)
{
    return text.toStdString();
}

class XmlContentIs : public testing::TestWithParam<EscapeCase>
{
};

TEST_P(XmlContentIs, escapedAsTheTableSays)
{
    EXPECT_EQ(utf8(xmlEscaped(QString::fromUtf16(GetParam().text))),
              utf8(QString::fromUtf16(GetParam().expected)));
}

// The ampersand is escaped even in text that already looks escaped, so "&amp;" reads back as those
// five characters. Control characters below 0x20 other than tab, line feed and carriage return
// cannot stand in XML 1.0 even as references, so 0x1b becomes the picture U+241B. A carriage
// return goes as a reference, since a parser would turn a bare one into a line feed.
INSTANTIATE_TEST_SUITE_P(
    Table, XmlContentIs,
    testing::Values(EscapeCase{u"", u""}, EscapeCase{u"plain 60.4", u"plain 60.4"},
                    EscapeCase{u"<img src=x onerror=alert(1)>",
                               u"&lt;img src=x onerror=alert(1)&gt;"},
                    EscapeCase{u"a & b", u"a &amp; b"}, EscapeCase{u"]]>", u"]]&gt;"},
                    EscapeCase{u"\"'", u"&quot;&apos;"}, EscapeCase{u"&amp;", u"&amp;amp;"},
                    EscapeCase{u"a\nb\tc", u"a\nb\tc"}, EscapeCase{u"a\rb", u"a&#13;b"},
                    EscapeCase{u"\u0001\u0008\u001b\u001f", u"\u2401\u2408\u241b\u241f"},
                    EscapeCase{u"\u007f\u0085\u009f", u"&#x7F;&#x85;&#x9F;"},
                    EscapeCase{u"caf\u00e9 \u00ff\u00a0", u"caf\u00e9 \u00ff\u00a0"},
                    EscapeCase{u"\U0001F69A", u"\U0001F69A"}, EscapeCase{u"\xFFFF", u"\xFFFD"}));

TEST(XmlEscaped, nulBecomesItsControlPicture)
{
    EXPECT_EQ(xmlEscaped(samples::hostileTextWithNul()), QString::fromUtf16(u"before\u2400after"));
}

// The two code units are the halves of U+1F69A, which the table above expects unchanged as a pair.
// Alone, either half is no character and cannot be encoded in UTF-8.
TEST(XmlEscaped, loneSurrogatesBecomeTheReplacementCharacter)
{
    const QChar high(char16_t(0xD83D));
    const QChar low(char16_t(0xDE9A));
    EXPECT_EQ(xmlEscaped(QString(high) + u'x'), QString::fromUtf16(u"\uFFFDx"));
    EXPECT_EQ(xmlEscaped(QString(u'x') + low), QString::fromUtf16(u"x\uFFFD"));
}

// An XML reader turns a literal tab or line feed inside an attribute into a space; as references
// they survive. In element content both stay as they are, which is why the escaping takes a flag.
TEST(XmlEscaped, attributesKeepTabAndLineFeedAsReferences)
{
    EXPECT_EQ(xmlEscaped(u"a\tb\nc\rd\"", true), QStringLiteral("a&#x09;b&#x0A;c&#13;d&quot;"));
}

// What an XML reader must give back for one character of a radio text.
QString xmlReadBack(char16_t c)
{
    // The control pictures start at U+2400 in the order of the control codes, so 0x08 is expected
    // back as U+2408. Tab, line feed and carriage return are legal in XML and come back as
    // themselves.
    if (c < 0x20 && c != u'\t' && c != u'\n' && c != u'\r')
        return QString(QChar(char16_t(0x2400 + c)));
    return QString(QChar(c));
}

// Puts the 256 Latin-1 characters through both forms of the escaping at once, as an attribute and
// as element content, and lets Qt's reader undo it.
TEST(XmlEscaped, everyLatin1CharacterReadsBackInContentAndAttributes)
{
    QString all;
    QString expected;
    for (int c = 0; c < 256; ++c) {
        all += QChar(char16_t(c));
        expected += xmlReadBack(char16_t(c));
    }
    // Both texts go into one call of arg(), which fills the places in a single pass; with two
    // calls a "%2" inside the first text could be taken for a place.
    const QString document = QStringLiteral("<?xml version=\"1.0\"?><r a=\"%1\">%2</r>")
                                 .arg(xmlEscaped(all, true), xmlEscaped(all));
    QXmlStreamReader reader(document.toUtf8());
    ASSERT_TRUE(reader.readNextStartElement());
    // The attribute is read first, because readElementText() moves the reader on to the end of the
    // element.
    EXPECT_EQ(utf8(reader.attributes().value(QStringLiteral("a")).toString()), utf8(expected));
    EXPECT_EQ(utf8(reader.readElementText()), utf8(expected));
    EXPECT_FALSE(reader.hasError()) << utf8(reader.errorString());
}

class JsonStringIs : public testing::TestWithParam<EscapeCase>
{
};

TEST_P(JsonStringIs, escapedAsTheTableSays)
{
    EXPECT_EQ(utf8(jsonString(QString::fromUtf16(GetParam().text))),
              utf8(QString::fromUtf16(GetParam().expected)));
}

INSTANTIATE_TEST_SUITE_P(
    Table, JsonStringIs,
    testing::Values(EscapeCase{u"", u"\"\""}, EscapeCase{u"plain", u"\"plain\""},
                    EscapeCase{u"say \"hi\" \\o/", u"\"say \\\"hi\\\" \\\\o/\""},
                    EscapeCase{u"</script><b>&",
                               u"\"\\u003C/script\\u003E\\u003Cb\\u003E\\u0026\""},
                    EscapeCase{u"\b\f\n\r\t", u"\"\\b\\f\\n\\r\\t\""},
                    EscapeCase{u"\u0001\u001f\u007f\u0085", u"\"\\u0001\\u001F\\u007F\\u0085\""},
                    EscapeCase{u"caf\u00e9 '", u"\"caf\u00e9 '\""}));

TEST(JsonString, nulIsEscapedNotDropped)
{
    EXPECT_EQ(jsonString(samples::hostileTextWithNul()), QStringLiteral("\"before\\u0000after\""));
}

TEST(JsonString, everyLatin1CharacterReadsBackUnchanged)
{
    QString all;
    for (int c = 0; c < 256; ++c)
        all += QChar(char16_t(c));
    all += samples::hostileText();
    // jsonString() gives a bare string, so it is wrapped in brackets to make a document whose top
    // level is an array.
    QJsonParseError error;
    const QJsonDocument doc =
        QJsonDocument::fromJson((u'[' + jsonString(all) + u']').toUtf8(), &error);
    ASSERT_EQ(error.error, QJsonParseError::NoError) << utf8(error.errorString());
    EXPECT_EQ(doc.array().at(0).toString(), all);
}

class CsvFieldIs : public testing::TestWithParam<EscapeCase>
{
};

TEST_P(CsvFieldIs, quotedOnlyWhereNeeded)
{
    EXPECT_EQ(utf8(csvField(QString::fromUtf16(GetParam().text))),
              utf8(QString::fromUtf16(GetParam().expected)));
}

// Two rules act independently. A comma, quote, line break, control character or outer space calls
// for quotes, with inner quotes doubled. A first character of =, +, -, @, tab or carriage return
// gets an apostrophe: "+1+SUM(2)" gets just that, while a tab before "=1+1" gets both. In "a=1"
// the sign is not first, so nothing changes.
INSTANTIATE_TEST_SUITE_P(
    Table, CsvFieldIs,
    testing::Values(EscapeCase{u"", u""}, EscapeCase{u"plain text", u"plain text"},
                    EscapeCase{u"a,b", u"\"a,b\""},
                    EscapeCase{u"say \"hi\"", u"\"say \"\"hi\"\"\""},
                    EscapeCase{u"\"", u"\"\"\"\""}, EscapeCase{u"one\r\ntwo", u"\"one\r\ntwo\""},
                    EscapeCase{u"a\nb", u"\"a\nb\""}, EscapeCase{u"\u0001", u"\"\u0001\""},
                    EscapeCase{u" lead", u"\" lead\""}, EscapeCase{u"trail ", u"\"trail \""},
                    EscapeCase{u"<b>&;caf\u00e9", u"<b>&;caf\u00e9"},
                    // What a spreadsheet would run: text, by a leading "'".
                    EscapeCase{u"=HYPERLINK(\"http://x\",\"y\")",
                               u"\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\""},
                    EscapeCase{u"+1+SUM(2)", u"'+1+SUM(2)"}, EscapeCase{u"-2+3", u"'-2+3"},
                    EscapeCase{u"@SUM(1+1)", u"'@SUM(1+1)"},
                    EscapeCase{u"\t=1+1", u"\"'\t=1+1\""},
                    EscapeCase{u"\r=1+1", u"\"'\r=1+1\""}, EscapeCase{u"a=1", u"a=1"},
                    EscapeCase{u" =1", u"\" =1\""}));

TEST(CsvField, nulBecomesItsControlPicture)
{
    EXPECT_EQ(csvField(samples::hostileTextWithNul()),
              QString::fromUtf16(u"\"before\u2400after\""));
}

struct NumberCase
{
    double value;
    const char* text;
};

class CoordinateTextIs : public testing::TestWithParam<NumberCase>
{
};

TEST_P(CoordinateTextIs, plainDecimalShortestDigits)
{
    EXPECT_EQ(coordinateText(GetParam().value).toStdString(), GetParam().text);
}

// No exponent may appear, so -1.5e-9 is written out in full, and negative zero loses its sign. The
// digits are the fewest that still identify the double: 5.3 stays short, while 0.1 + 0.2 needs
// seventeen.
INSTANTIATE_TEST_SUITE_P(
    Table, CoordinateTextIs,
    testing::Values(NumberCase{60.39129, "60.39129"}, NumberCase{-179.999999, "-179.999999"},
                    NumberCase{0.0, "0"}, NumberCase{-0.0, "0"}, NumberCase{90, "90"},
                    NumberCase{-180, "-180"}, NumberCase{0.00001, "0.00001"},
                    NumberCase{-1.5e-9, "-0.0000000015"},
                    NumberCase{0.1 + 0.2, "0.30000000000000004"}, NumberCase{5.3, "5.3"}));

// The comparison is exact on purpose: shortest digits are still enough to get the identical double
// back.
TEST(CoordinateText, readsBackAsTheSameDouble)
{
    for (const double value : {60.123456789012345, -33.925, 1.0 / 3.0, 179.99999999999997}) {
        bool ok = false;
        EXPECT_EQ(coordinateText(value).toDouble(&ok), value);
        EXPECT_TRUE(ok);
    }
}

TEST(IsoTime, utcWithMillisecondsAndZ)
{
    EXPECT_EQ(isoTime(samples::utc(2026, 12, 23, 10, 40, 0)),
              QStringLiteral("2026-12-23T10:40:00.000Z"));
    // Oslo is one hour ahead of UTC in December, so 11:40 there must come out as 10:40. A missing
    // time and an invalid one both give an empty text.
    const QDateTime oslo(QDate(2026, 12, 23), QTime(11, 40, 0, 5), QTimeZone("Europe/Oslo"));
    EXPECT_EQ(isoTime(oslo), QStringLiteral("2026-12-23T10:40:00.005Z"));
    EXPECT_TRUE(isoTime(std::nullopt).isEmpty());
    EXPECT_TRUE(isoTime(QDateTime()).isEmpty());
}

// Vehicles come out in rising order and so do the days of a vehicle, whatever the input order.
// Within a day the input order stays, so 2a comes before 2c although 2b of an older day lies
// between them.
TEST(GroupTracks, byVehicleThenDayKeepingTheOrderWithinADay)
{
    const QDate d1(2026, 12, 22);
    const QDate d2(2026, 12, 23);
    // Vehicle 9 before 2, and an older day stored after a newer one.
    const QList<Position> positions = {
        samples::position(9, 1, 1, d2, std::nullopt, QStringLiteral("9a")),
        samples::position(2, 1, 1, d2, std::nullopt, QStringLiteral("2a")),
        samples::position(2, 1, 1, d1, std::nullopt, QStringLiteral("2b")),
        samples::position(2, 1, 1, d2, std::nullopt, QStringLiteral("2c")),
        samples::position(2, 1, 1, QDate(), std::nullopt, QStringLiteral("2d")),
    };
    const QList<VehicleTrack> tracks = groupTracks(positions);
    ASSERT_EQ(tracks.size(), 2);
    EXPECT_EQ(tracks[0].vehicle, 2);
    EXPECT_EQ(tracks[1].vehicle, 9);
    ASSERT_EQ(tracks[0].days.size(), 3);
    // A null QDate compares below the valid ones, so the report without a day forms a group of its
    // own at the front.
    EXPECT_FALSE(tracks[0].days[0].day.isValid());
    EXPECT_EQ(tracks[0].days[1].day, d1);
    EXPECT_EQ(tracks[0].days[2].day, d2);
    ASSERT_EQ(tracks[0].days[2].positions.size(), 2);
    EXPECT_EQ(tracks[0].days[2].positions[0]->text, QStringLiteral("2a"));
    EXPECT_EQ(tracks[0].days[2].positions[1]->text, QStringLiteral("2c"));
}

// The name serves twice: it is what a caller asks for and also the file extension expected.
struct FormatCase
{
    const char* name;
    ExportFormat format;
    const char* mime;
};

class ExportFormatNamed : public testing::TestWithParam<FormatCase>
{
};

TEST_P(ExportFormatNamed, hasItsNameExtensionAndMediaType)
{
    const FormatCase& c = GetParam();
    EXPECT_EQ(exportFormatFromName(QString::fromLatin1(c.name)), c.format);
    // Names are matched without regard to case.
    EXPECT_EQ(exportFormatFromName(QString::fromLatin1(c.name).toUpper()), c.format);
    EXPECT_EQ(exportFileExtension(c.format), QString::fromLatin1(c.name));
    EXPECT_EQ(exportMimeType(c.format), QString::fromLatin1(c.mime));
}

INSTANTIATE_TEST_SUITE_P(
    Table, ExportFormatNamed,
    testing::Values(FormatCase{"gpx", ExportFormat::Gpx, "application/gpx+xml"},
                    FormatCase{"kml", ExportFormat::Kml, "application/vnd.google-earth.kml+xml"},
                    FormatCase{"geojson", ExportFormat::GeoJson, "application/geo+json"},
                    FormatCase{"csv", ExportFormat::Csv, "text/csv; charset=utf-8"}));

// Names must match in full: "gpx " is not trimmed, and "json" does not stand for geojson.
TEST(ExportFormatFromName, refusesOtherNames)
{
    for (const char* name : {"", "json", "gpx ", "kmz", "shp", "geo json"})
        EXPECT_FALSE(exportFormatFromName(QString::fromLatin1(name))) << name;
}

} // namespace
