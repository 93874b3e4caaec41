// Exports written as their positions come: byte for byte what the whole-list writers wrote (the
// golden files beside this test were written by them), however the positions are split into
// batches; and the time window every export is bounded by.

#include "fleet/export/Export.h"
#include "tests/fleet/export/ExportSamples.h"

#include <QBuffer>
#include <QFile>

#include <gtest/gtest.h>

using namespace fleet;

namespace {

// The tests below loop over this list, so a format left out of it goes untested here.
const ExportFormat kFormats[] = {ExportFormat::Gpx, ExportFormat::Kml, ExportFormat::GeoJson,
                                 ExportFormat::Csv};

// The directory comes from OMBREL_EXPORT_GOLDEN, which the build must define as a string literal,
// since it is joined to the slash at compile time. A file that cannot be opened adds a failure and
// still returns an empty array, which the caller has to check for.
QByteArray golden(const QString& name)
{
    QFile file(QStringLiteral(OMBREL_EXPORT_GOLDEN "/") + name);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name.toStdString();
    return file.readAll();
}

// Feeds the list to one ExportStream in slices; mid() shortens the last, so 6 positions in batches
// of 4 go as 4 and 2. The batch must be above zero or the loop does not end. The bytes are
// complete only after finish().
QByteArray streamed(ExportFormat format, const QList<Position>& positions, qsizetype batch)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    ExportStream stream(format, buffer);
    for (qsizetype at = 0; at < positions.size(); at += batch)
        EXPECT_TRUE(stream.write(positions.mid(at, batch)));
    EXPECT_TRUE(stream.finish());
    // The count is of the positions handed in: the sample at latitude 91.5, outside the globe,
    // counts as well.
    EXPECT_EQ(stream.positionCount(), positions.size());
    return bytes;
}

// The name is the stem of the golden file: "many-days" is looked up as many-days plus a dot and
// the format's extension.
struct Sample
{
    const char* name;
    QList<Position> positions;
};

QList<Sample> samplesWithGolden()
{
    return {{"fleet", samples::fleet()}, {"many-days", samples::manyDays()}};
}

// The whole-list export and the streamed one are each held against the golden bytes, so both
// changing alike would still fail. Small batches cut through a vehicle's day: vehicle 3 has four
// positions on 2026-12-23, which batches of 1, 2 or 3 split.
TEST(ExportStream, writesTheBytesOfTheWholeListWritersForEveryBatchSize)
{
    for (const Sample& sample : samplesWithGolden()) {
        for (const ExportFormat format : kFormats) {
            const QString name =
                QString::fromLatin1(sample.name) + u'.' + exportFileExtension(format);
            const QByteArray want = golden(name);
            // Stops the test on a missing golden file, which would otherwise repeat the same
            // failure for each batch size.
            ASSERT_FALSE(want.isEmpty()) << name.toStdString();
            EXPECT_EQ(exportToBytes(format, sample.positions), want) << name.toStdString();
            for (const qsizetype batch : {qsizetype(1), qsizetype(2), qsizetype(3), qsizetype(7),
                                          sample.positions.size()}) {
                EXPECT_EQ(streamed(format, sample.positions, batch), want)
                    << name.toStdString() << " in batches of " << batch;
            }
        }
    }
}

// Batches of 977 do not line up with the tracks. Vehicle 1 has 299 + 0 + 299 + 299 = 897 reports,
// so the first batch ends 80 reports into vehicle 2: the one without a day and 79 of the 298 on
// its first day.
TEST(ExportStream, largeExportsMatchTheWholeListWriters)
{
    // Longer than the sink's 64 KiB pieces and with long tracks (KML keeps one as text).
    const QList<Position> positions = samples::manyDays(40, 4, 300);
    for (const ExportFormat format : kFormats) {
        const QByteArray want = exportToBytes(format, positions);
        EXPECT_GT(want.size(), 200 * 1024);
        EXPECT_EQ(streamed(format, positions, 977), want) << exportFormatName(format).toStdString();
    }
}

TEST(ExportStream, nothingToExportIsTheEmptyDocumentOfWriteExport)
{
    for (const ExportFormat format : kFormats) {
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        ExportStream stream(format, buffer);
        EXPECT_TRUE(stream.finish());
        EXPECT_EQ(bytes, exportToBytes(format, {})) << exportFormatName(format).toStdString();
    }
}

TEST(ExportStream, aFailedWriteIsReported)
{
    // Writes to /dev/full fail as on a full disk. Unbuffered makes the failure come back from the
    // write itself instead of staying hidden in QFile's buffer.
    QFile full(QStringLiteral("/dev/full"));
    if (!full.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        GTEST_SKIP() << "no /dev/full";
    ExportStream stream(ExportFormat::Csv, full);
    const QList<Position> positions = samples::manyDays(40, 4, 300);
    bool ok = true;
    // The write stands before "&& ok", so later batches are still written after a failure and one
    // failure keeps ok false.
    for (qsizetype at = 0; at < positions.size(); at += 1000)
        ok = stream.write(positions.mid(at, 1000)) && ok;
    EXPECT_FALSE(ok && stream.finish());
}

// The arguments are a day of December 2026 and an hour: local(24, 0) is the midnight that ends the
// 23rd.
QDateTime local(int day, int hour, int minute = 0)
{
    return QDateTime(QDate(2026, 12, day), QTime(hour, minute), Qt::LocalTime);
}

// Both ends of a window belong to it, so a default day is a millisecond short of 24 hours: from
// the 20th at 06:00 it runs to the 21st at 05:59:59.999. A window given in full may span exactly
// maxDays, and one millisecond more is refused.
TEST(ExportWindow, aDayByDefaultAndTheLongestWindowRefused)
{
    const QDateTime now = local(23, 15, 30);
    struct Case
    {
        const char* what;
        std::optional<QDateTime> from, to;
        int maxDays;
        std::optional<QDateTime> wantFrom, wantTo; // none: refused
    };
    const Case cases[] = {
        {"neither: today, local", {}, {}, 31, local(23, 0), local(24, 0).addMSecs(-1)},
        {"from only: a day on", local(20, 6), {}, 31, local(20, 6), local(21, 6).addMSecs(-1)},
        {"to only: a day back", {}, local(20, 6), 31, local(19, 6).addMSecs(1), local(20, 6)},
        {"both as given", local(1, 0), local(22, 0), 31, local(1, 0), local(22, 0)},
        {"exactly the most", local(1, 0), local(4, 0), 3, local(1, 0), local(4, 0)},
        {"a millisecond over", local(1, 0), local(4, 0).addMSecs(1), 3, {}, {}},
        {"a day by default even with a most of one",
         {},
         {},
         1,
         local(23, 0),
         local(24, 0).addMSecs(-1)},
        {"the end before the start", local(5, 0), local(4, 0), 31, {}, {}},
    };
    for (const Case& c : cases) {
        const Result<ExportWindow> w = exportWindow(c.from, c.to, c.maxDays, now);
        if (!c.wantFrom) {
            EXPECT_FALSE(w.ok()) << c.what;
            continue;
        }
        ASSERT_TRUE(w.ok()) << c.what << ": " << w.failure().description.toStdString();
        // QDateTime compares instants, so a UTC result equals the local time expected; that the
        // result really is in UTC needs the check of its own below.
        EXPECT_EQ(w.value().from, *c.wantFrom) << c.what;
        EXPECT_EQ(w.value().to, *c.wantTo) << c.what;
        EXPECT_EQ(w.value().from.timeSpec(), Qt::UTC) << c.what;
    }
    const Result<ExportWindow> tooLong = exportWindow(local(1, 0), local(30, 0), 7, now);
    ASSERT_FALSE(tooLong.ok());
    EXPECT_TRUE(tooLong.failure().description.contains(QStringLiteral("at most 7 days")));
}

} // namespace
