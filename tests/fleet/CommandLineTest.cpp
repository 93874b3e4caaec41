/*
 * Checks parseCommandLine() without starting any command. Each test splits a line into arguments
 * with args(), parses it, and reads either the Options value or the failure. Accepted lines pin
 * down defaults, lower-cased formats and time zones. The last test lists lines that must be
 * refused, and several of its limits mirror values accepted earlier, so a changed limit usually
 * needs both places changed.
 */
#include "fleet/cli/CommandLine.h"

#include <gtest/gtest.h>

using namespace fleet;
using Command = Options::Command;

namespace {

// Splits at spaces and drops empty parts. There is no quoting, so an argument can't contain a
// space, and no program name is put in front. Literals joined over several lines need a space at
// each seam, or two arguments become one.
QStringList args(const char* line)
{
    return QString::fromLatin1(line).split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

TEST(CommandLine, serveIsTheDefaultAndTakesRepeatedSources)
{
    // With no command word the options belong to serve. The two --follow options use both
    // spellings, with a space and with an equals sign, and must come out in the order given.
    const auto o = parseCommandLine(args("--follow /a --udp 0.0.0.0:3600 --follow=/b --stale 7 "
                                         "--keep-days 30 --http none --db x.sqlite"));
    ASSERT_TRUE(o.ok()) << o.failure().description.toStdString();
    EXPECT_EQ(o.value().command, Command::Serve);
    EXPECT_EQ(o.value().follow, QStringList({QStringLiteral("/a"), QStringLiteral("/b")}));
    EXPECT_EQ(o.value().udp, QStringList({QStringLiteral("0.0.0.0:3600")}));
    EXPECT_EQ(o.value().staleMinutes, 7);
    EXPECT_EQ(o.value().keepDays, 30);
    EXPECT_EQ(o.value().http, QStringLiteral("none"));
    EXPECT_EQ(o.value().db, QStringLiteral("x.sqlite"));

    // An empty list is valid and shows the defaults. The dashboard listens on the loopback address
    // only, while tiles and tokenFile stay empty when not given.
    const auto plain = parseCommandLine({});
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(plain.value().http, QStringLiteral("127.0.0.1:8080"));
    EXPECT_EQ(plain.value().staleMinutes, 5);
    EXPECT_TRUE(plain.value().tiles.isEmpty());
    EXPECT_TRUE(plain.value().tokenFile.isEmpty());

    // Minutes may be fractions: 0.05 is 3 seconds.
    const auto dashboard = parseCommandLine(
        args("--http 0.0.0.0:9000 --tiles none --token-file /etc/fleet.token --stale 0.05"));
    ASSERT_TRUE(dashboard.ok()) << dashboard.failure().description.toStdString();
    EXPECT_EQ(dashboard.value().http, QStringLiteral("0.0.0.0:9000"));
    EXPECT_EQ(dashboard.value().tiles, QStringLiteral("none"));
    EXPECT_EQ(dashboard.value().tokenFile, QStringLiteral("/etc/fleet.token"));
    EXPECT_DOUBLE_EQ(dashboard.value().staleMinutes, 0.05);
    EXPECT_DOUBLE_EQ(plain.value().offlineMinutes, 60);
    // 0.02 minutes is 1.2 seconds, just over the one-second minimum. Offline must be lowered too
    // only if it would not come after stale; here it goes from 60 minutes to 3 seconds.
    const auto quick = parseCommandLine(args("--stale 0.02 --offline 0.05"));
    ASSERT_TRUE(quick.ok()) << quick.failure().description.toStdString();
    EXPECT_DOUBLE_EQ(quick.value().offlineMinutes, 0.05);
    // Stale is 90 when the default offline time is still 60, and the --offline that makes it valid
    // comes later on the line. The two can therefore be compared only once all options are read.
    EXPECT_TRUE(parseCommandLine(args("--stale 90 --offline 120")).ok())
        << "a stale time past the default offline one, with an offline one after it";
}

TEST(CommandLine, eventsAndFencesTakeTheirActionFormatAndFiles)
{
    const auto events = parseCommandLine(args("events --from 2026-12-23T00:00:00Z --format csv"));
    ASSERT_TRUE(events.ok()) << events.failure().description.toStdString();
    EXPECT_EQ(events.value().command, Options::Command::Events);
    EXPECT_EQ(events.value().format, QStringLiteral("csv"));
    EXPECT_TRUE(events.value().from.has_value());
    EXPECT_EQ(parseCommandLine(args("events")).value().format, QStringLiteral("text"));
    // The first word after fences is the action and the rest are files; an option may follow them.
    const auto import = parseCommandLine(args("fences import a.geojson b.geojson --db x.sqlite"));
    ASSERT_TRUE(import.ok()) << import.failure().description.toStdString();
    EXPECT_EQ(import.value().fencesAction, QStringLiteral("import"));
    EXPECT_EQ(import.value().files, (QStringList{"a.geojson", "b.geojson"}));
    const auto exported = parseCommandLine(args("fences export -o all.geojson"));
    ASSERT_TRUE(exported.ok()) << exported.failure().description.toStdString();
    EXPECT_EQ(exported.value().output, QStringLiteral("all.geojson"));
}

TEST(CommandLine, exportTakesItsFilterAndTimesInIso8601)
{
    // The format is given in capitals and expected in lower case, so code that uses it need not
    // care about case.
    const auto o = parseCommandLine(args("export --format GPX --vehicle 3 --from "
                                         "2026-12-23T10:40:00Z --to 2026-12-23T12:00:00.500+01:00 "
                                         "-o out.gpx"));
    ASSERT_TRUE(o.ok()) << o.failure().description.toStdString();
    EXPECT_EQ(o.value().command, Command::Export);
    EXPECT_EQ(o.value().format, QStringLiteral("gpx"));
    EXPECT_EQ(o.value().vehicle, 3);
    EXPECT_EQ(o.value().from, QDateTime(QDate(2026, 12, 23), QTime(10, 40), Qt::UTC));
    // 12:00:00.500 at +01:00 is 11:00:00.500 in UTC. The offset must be applied and the
    // milliseconds kept.
    EXPECT_EQ(o.value().to, QDateTime(QDate(2026, 12, 23), QTime(11, 0, 0, 500), Qt::UTC));
    EXPECT_EQ(o.value().output, QStringLiteral("out.gpx"));
    EXPECT_EQ(o.value().exportMaxDays, 31);

    // The longest window, for the command and for the dashboard's exports.
    EXPECT_EQ(
        parseCommandLine(args("export --format csv --export-max-days 90")).value().exportMaxDays,
        90);
    // serve takes the same option, since the dashboard's exports obey the limit too.
    EXPECT_EQ(parseCommandLine(args("serve --export-max-days=7")).value().exportMaxDays, 7);
}

// A report falls back to text when no format is given, whereas export has no default and is
// refused without one.
TEST(CommandLine, reportTakesTheExportsWindowAndATextFormatByDefault)
{
    const auto o = parseCommandLine(args("report --vehicle 12 --from 2026-12-23T00:00:00Z "
                                         "--to=2026-12-24T23:59:59Z --format ODS -o day.ods "
                                         "--export-max-days 2"));
    ASSERT_TRUE(o.ok()) << o.failure().description.toStdString();
    EXPECT_EQ(o.value().command, Command::Report);
    EXPECT_EQ(o.value().format, QStringLiteral("ods"));
    EXPECT_EQ(o.value().vehicle, 12);
    EXPECT_EQ(o.value().from, QDateTime(QDate(2026, 12, 23), QTime(0, 0), Qt::UTC));
    EXPECT_EQ(o.value().output, QStringLiteral("day.ods"));
    EXPECT_EQ(o.value().exportMaxDays, 2);
    EXPECT_EQ(parseCommandLine(args("report")).value().format, QStringLiteral("text"));
}

TEST(CommandLine, importTakesFilesAndVehiclesAFormat)
{
    // Words without a leading dash are taken as files, even when they look like dates.
    const auto i = parseCommandLine(args("import 03-20-2026 03-21-2026 --db d"));
    ASSERT_TRUE(i.ok());
    EXPECT_EQ(i.value().files.size(), 2);
    const auto v = parseCommandLine(args("vehicles --format json"));
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v.value().format, QStringLiteral("json"));
    EXPECT_EQ(parseCommandLine(args("vehicles")).value().format, QStringLiteral("text"));
    // Help wins over the missing --format, which would otherwise make this line fail.
    EXPECT_EQ(parseCommandLine(args("export --help")).value().command, Command::Help);
    // The -3 after --vehicle must be read as its value, not as an unknown option, so negative
    // vehicle numbers can be asked for.
    const auto c = parseCommandLine(args("commands --vehicle -3 --from 2026-12-25T00:00:00Z"));
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c.value().command, Command::Commands);
    EXPECT_EQ(c.value().format, QStringLiteral("text"));
    EXPECT_EQ(c.value().vehicle, -3);
    EXPECT_EQ(parseCommandLine(args("commands --format csv")).value().format, QStringLiteral("csv"));
    const auto s = parseCommandLine(args("serve --desks d --local-dispatch --http 127.0.0.1:1"));
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s.value().desksFile, QStringLiteral("d"));
    EXPECT_TRUE(s.value().localDispatch);
    EXPECT_EQ(s.value().http, QStringLiteral("127.0.0.1:1"));
    // Replaces the default command, so the result is Version and not Serve.
    EXPECT_EQ(parseCommandLine(args("--version")).value().command, Command::Version);
}

// Only the refusal is checked, not its reason, so a new line should hold a single mistake. The csv
// exports name a valid format for that purpose: without it they would fail for the missing format
// and prove nothing about --vehicle or --export-max-days.
TEST(CommandLine, refusesWhatItCannotUse)
{
    // Stale must be strictly below offline: 60 is refused because it equals the default offline
    // time. The minimum is one second, so 0.01 minutes, 0.6 seconds, fails where 0.02 passes. A
    // number must be the whole value, hence 5min is refused, and nan is no usable time. Options
    // known to one command are still refused with another, as --follow is with vehicles.
    for (const char* line : {
             "import",                           // no file
             "export",                           // no format
             "export --format shp",              // unknown format
             "export --format csv --from 10:40", // not a date and time
             "export --format csv --vehicle 70000",
             "vehicles --format xml",
             "report --format gpx", // an export's format
             "report --format pdf",
             "report --stale 3",
             "commands --format gpx",
             "commands --stale 3",
             "vehicles --desks d",
             "serve --desks", // no value
             "vehicles --follow /a", // an option of another command
             "serve --stale 0",
             "serve --stale 60",   // stale must come before offline
             "serve --stale 0.01", // under a second
             "serve --stale nan",
             "serve --stale 5min",
             "serve --stale 2 --offline 1", // offline must come after stale
             "serve --offline 0.01",
             "events --format xml",
             "events --follow /a",
             "fences",                      // no action
             "fences list",
             "fences import",               // no file
             "fences import a.geojson -o b",
             "fences export extra",
             "vehicles --tiles none", // a dashboard option elsewhere
             "export --format csv --token-file t",
             "serve --keep-days -1",
             "export --format csv --export-max-days 0",
             "export --format csv --export-max-days many",
             "vehicles --export-max-days 3",
             "serve --udp", // no value
             "serve extra",
             "--bogus",
         })
        EXPECT_FALSE(parseCommandLine(args(line)).ok()) << line;
}

} // namespace
