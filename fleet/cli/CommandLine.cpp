/*
 * Turns the argument list into an Options value, or a failure whose text tells the user what is
 * wrong. Parsing goes in three steps: an optional command word picks the set of allowed options, a
 * loop reads the arguments and checks each value alone, and the checks at the end cover what
 * depends on several arguments, such as required files, formats and the order of the two time
 * limits. Nothing is opened or connected here, so paths and addresses are stored as typed. The
 * help text is kept by hand beside the parser, and a new option has to be added to both.
 */
#include "fleet/cli/CommandLine.h"

#include <QSet>

namespace fleet {

namespace {

// Wraps the text in the one error code used for all mistakes on the command line, so callers tell
// them apart by the text alone.
Failure usage(const QString& text)
{
    return Failure{ErrorCode::InvalidPropertyValue, text};
}

// Gives the time in UTC, or nothing when the text cannot be read. An offset is honoured:
// 2026-12-23T10:40:00+01:00 becomes 09:40 UTC. A time without Z or an offset is taken as local
// time before it is converted.
std::optional<QDateTime> isoTime(const QString& text)
{
    QDateTime t = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!t.isValid())
        return std::nullopt;
    return t.toUTC();
}

// Both limits are included. Empty text, trailing letters as in "12x", fractions and numbers too
// large for an int give nothing, just as a number out of range does.
std::optional<int> wholeNumber(const QString& text, int min, int max)
{
    bool ok = false;
    const int value = text.toInt(&ok);
    if (!ok || value < min || value > max)
        return std::nullopt;
    return value;
}

} // namespace

Result<Options> parseCommandLine(const QStringList& arguments)
{
    Options o;
    qsizetype i = 0;
    // Built once, on the first call. A command added here also needs its options in the switch
    // below, or it takes just the two database options.
    static const QHash<QString, Options::Command> commands = {
        {QStringLiteral("serve"), Options::Command::Serve},
        {QStringLiteral("import"), Options::Command::Import},
        {QStringLiteral("export"), Options::Command::Export},
        {QStringLiteral("report"), Options::Command::Report},
        {QStringLiteral("vehicles"), Options::Command::Vehicles},
        {QStringLiteral("events"), Options::Command::Events},
        {QStringLiteral("fences"), Options::Command::Fences},
        {QStringLiteral("commands"), Options::Command::Commands},
    };
    // Only the first argument can be the command. In "--db x import" the word import comes too
    // late: it is read as a stray argument and refused.
    if (!arguments.isEmpty() && commands.contains(arguments.front())) {
        o.command = commands.value(arguments.front());
        ++i;
    }
    // Used in messages. i is still 0 when no command word was given, and the messages then speak
    // of serve.
    const QString commandName = i ? arguments.front() : QStringLiteral("serve");

    // Which options each command takes.
    QSet<QString> allowed = {QStringLiteral("db"), QStringLiteral("db-password-file")};
    // Adds to the two database options that every command takes. The loop looks names up in this
    // set before it reads a value, so an option of another command is refused and not silently
    // ignored.
    switch (o.command) {
    case Options::Command::Serve:
        allowed += {QStringLiteral("udp"),
                    QStringLiteral("follow"),
                    QStringLiteral("stale"),
                    QStringLiteral("offline"),
                    QStringLiteral("keep-days"),
                    QStringLiteral("http"),
                    QStringLiteral("tiles"),
                    QStringLiteral("token-file"),
                    QStringLiteral("public-origin"),
                    QStringLiteral("max-pages"),
                    QStringLiteral("max-connections"),
                    QStringLiteral("max-connections-per-peer"),
                    QStringLiteral("export-max-days"),
                    QStringLiteral("desks"),
                    QStringLiteral("local-dispatch")};
        break;
    // Export and report share one set, as both cover a time window and can write to a file; their
    // formats differ and are checked at the end.
    case Options::Command::Export:
    case Options::Command::Report:
        allowed += {QStringLiteral("format"), QStringLiteral("vehicle"),
                    QStringLiteral("from"),   QStringLiteral("to"),
                    QStringLiteral("output"), QStringLiteral("export-max-days")};
        break;
    case Options::Command::Vehicles:
        allowed += {QStringLiteral("format"), QStringLiteral("stale"), QStringLiteral("offline")};
        break;
    case Options::Command::Events:
        allowed += {QStringLiteral("format"), QStringLiteral("from"), QStringLiteral("to")};
        break;
    case Options::Command::Fences:
        // Allowed for both fences actions, because the action is not known yet; import with an
        // output is refused after the loop.
        allowed += {QStringLiteral("output")};
        break;
    case Options::Command::Commands:
        allowed += {QStringLiteral("format"), QStringLiteral("vehicle"), QStringLiteral("from"),
                    QStringLiteral("to")};
        break;
    // Import comes here: it takes the database options and nothing more.
    default:
        break;
    }

    // i starts after the command word, if there was one, and moves on a second time inside the
    // loop when an option takes its value from the next argument.
    for (; i < arguments.size(); ++i) {
        const QString arg = arguments[i];
        // Returns at once, before the closing checks, so "export --help" works without a format. A
        // mistake earlier on the line is still reported first, and a --help standing where a value
        // is expected is taken as that value.
        if (arg == QStringLiteral("--help") || arg == QStringLiteral("-h")) {
            o.command = Options::Command::Help;
            return o;
        }
        if (arg == QStringLiteral("--version")) {
            o.command = Options::Command::Version;
            return o;
        }
        // A lone "-" counts as a plain argument, not as an option.
        if (!arg.startsWith(QLatin1Char('-')) || arg == QStringLiteral("-")) {
            // The first plain argument after fences is its action. It is stored unchecked, and a
            // wrong word is reported after the loop.
            if (o.command == Options::Command::Fences && o.fencesAction.isEmpty()) {
                o.fencesAction = arg;
                continue;
            }
            // Files are taken by import and by fences import. For "fences export a.geojson" the
            // action is already set to export, so the file name is refused here.
            if (o.command != Options::Command::Import &&
                !(o.command == Options::Command::Fences && o.fencesAction == QLatin1String("import")))
                return usage(QStringLiteral("unexpected argument %1").arg(arg));
            o.files.append(arg);
            continue;
        }
        QString name;
        // Optional, so that "--db=" (an empty value) differs from "--db" (the value is the next
        // argument).
        std::optional<QString> inlineValue;
        // The short form of --output. It has no "=" form: "-o=x" ends as an unknown option.
        if (arg == QStringLiteral("-o")) {
            name = QStringLiteral("output");
        } else if (arg.startsWith(QStringLiteral("--"))) {
            name = arg.mid(2);
            const qsizetype eq = name.indexOf(QLatin1Char('='));
            if (eq >= 0) {
                inlineValue = name.mid(eq + 1);
                name = name.left(eq);
            }
        } else {
            return usage(QStringLiteral("unknown option %1").arg(arg));
        }
        // Checked before a value is looked for, so an option the command does not take is named as
        // such even when it stands last without a value.
        if (!allowed.contains(name))
            return usage(QStringLiteral("%1 does not take %2").arg(commandName, arg));
        // Handled before the value is read; otherwise the flag would swallow the argument after
        // it.
        if (name == QStringLiteral("local-dispatch")) { // a flag: no value
            if (inlineValue)
                return usage(QStringLiteral("--local-dispatch takes no value"));
            o.localDispatch = true;
            continue;
        }
        QString value;
        if (inlineValue) {
            value = *inlineValue;
        } else {
            // The option was the last argument, so there is nothing left to take as its value.
            if (i + 1 >= arguments.size())
                return usage(QStringLiteral("%1 needs a value").arg(arg));
            // Taken as it is, even with a leading dash, which is what lets "--vehicle -5" work.
            value = arguments[++i];
        }

        if (name == QStringLiteral("db")) {
            o.db = value;
        } else if (name == QStringLiteral("db-password-file")) {
            o.dbPasswordFile = value;
        } else if (name == QStringLiteral("udp")) {
            // Appended, as --follow is below: both may be given several times and all their values
            // are kept. For the options that hold a single value, the last one given wins.
            o.udp.append(value);
        } else if (name == QStringLiteral("follow")) {
            o.follow.append(value);
        } else if (name == QStringLiteral("http")) {
            o.http = value;
        } else if (name == QStringLiteral("tiles")) {
            o.tiles = value;
        } else if (name == QStringLiteral("token-file")) {
            o.tokenFile = value;
        } else if (name == QStringLiteral("public-origin")) {
            o.publicOrigin = value;
        } else if (name == QStringLiteral("desks")) {
            o.desksFile = value;
        } else if (name == QStringLiteral("max-pages") ||
                   name == QStringLiteral("max-connections") ||
                   name == QStringLiteral("max-connections-per-peer")) {
            // The three limits share one check and one message. The nested conditional below picks
            // the member to assign to, so a fourth limit needs its name both in the condition
            // above and there.
            const auto count = wholeNumber(value, 1, 1'000'000);
            if (!count)
                return usage(QStringLiteral("--%1 takes a number from 1, not %2").arg(name, value));
            (name == QStringLiteral("max-pages")         ? o.maxPages
             : name == QStringLiteral("max-connections") ? o.maxConnections
                                                         : o.maxConnectionsPerPeer) = count;
        } else if (name == QStringLiteral("output")) {
            o.output = value;
        } else if (name == QStringLiteral("format")) {
            // Lower case here, so "CSV" passes the comparisons at the end. Whether the format
            // suits the command is left until then.
            o.format = value.toLower();
        } else if (name == QStringLiteral("stale")) {
            bool ok = false;
            // Fractions are allowed: 0.017 minutes passes, being just over 1/60, while 0.016 does
            // not. The test is written as a negated >= because "nan" converts without an error and
            // fails every comparison; this way it is refused. "inf" is stopped by the upper limit.
            const double minutes = value.toDouble(&ok);
            // At least one second: a vehicle is not stale the moment it reports.
            if (!ok || !(minutes >= 1.0 / 60) || minutes >= 1'000'000)
                return usage(QStringLiteral("--stale takes minutes from a second (0.017), not %1")
                                 .arg(value));
            o.staleMinutes = minutes;
        } else if (name == QStringLiteral("offline")) {
            bool ok = false;
            const double minutes = value.toDouble(&ok);
            // The same limits as for --stale. How the two compare is checked after the loop, since
            // they may come in either order.
            if (!ok || !(minutes >= 1.0 / 60) || minutes >= 1'000'000)
                return usage(QStringLiteral("--offline takes minutes from a second (0.017), not %1")
                                 .arg(value));
            o.offlineMinutes = minutes;
        } else if (name == QStringLiteral("keep-days")) {
            // Starts at 1, so 0 is refused and cannot be used to mean "keep nothing" or "keep
            // all"; leaving the option out is the way to keep all.
            const auto days = wholeNumber(value, 1, 1'000'000);
            if (!days)
                return usage(
                    QStringLiteral("--keep-days takes a number of days, not %1").arg(value));
            o.keepDays = days;
        } else if (name == QStringLiteral("export-max-days")) {
            // The upper limit is about a hundred years of days. Without the option, the member
            // keeps the default it has in Options.
            const auto days = wholeNumber(value, 1, 36'600);
            if (!days)
                return usage(
                    QStringLiteral("--export-max-days takes a number of days, not %1").arg(value));
            o.exportMaxDays = *days;
        } else if (name == QStringLiteral("vehicle")) {
            // The range of a signed 16-bit number, so negative vehicle numbers are accepted.
            const auto vehicle = wholeNumber(value, -32768, 32767);
            if (!vehicle)
                return usage(QStringLiteral("--vehicle takes a vehicle number, not %1").arg(value));
            o.vehicle = vehicle;
        } else if (name == QStringLiteral("from") || name == QStringLiteral("to")) {
            // Both ends of the window are read alike and held in UTC; the conditional below picks
            // which one is set.
            const auto t = isoTime(value);
            if (!t)
                return usage(QStringLiteral("--%1 takes an ISO 8601 time such as "
                                            "2026-12-23T10:40:00Z, not %2")
                                 .arg(name, value));
            (name == QStringLiteral("from") ? o.from : o.to) = t;
        }
    }

    // Runs for every command, with defaults standing in for what was not given. With the defaults
    // of 5 and 60 minutes, "--stale 60" alone is refused because equal values do not pass, and so
    // is "--offline 4" alone. Raising --stale to 60 or more therefore needs a larger --offline
    // too.
    if (!(o.staleMinutes < o.offlineMinutes))
        return usage(QStringLiteral("--stale (%1) must be less than the minutes after which a "
                                    "vehicle is offline (%2, --offline)")
                         .arg(o.staleMinutes)
                         .arg(o.offlineMinutes));
    if (o.command == Options::Command::Fences) {
        // Also catches a missing action, which is still empty here.
        if (o.fencesAction != QLatin1String("import") && o.fencesAction != QLatin1String("export"))
            return usage(QStringLiteral("fences takes import FILE.geojson... or export [-o FILE]"));
        if (o.fencesAction == QLatin1String("import") && o.files.isEmpty())
            return usage(QStringLiteral("fences import needs at least one GeoJSON file"));
        // The option set let the output through for both actions; it has a meaning just for
        // export.
        if (o.fencesAction == QLatin1String("import") && !o.output.isEmpty())
            return usage(QStringLiteral("fences import does not take -o"));
    }
    if (o.command == Options::Command::Events) {
        // An empty format means that none was given, so the default is filled in before the check
        // and the caller gets one of the listed names.
        if (o.format.isEmpty())
            o.format = QStringLiteral("text");
        if (o.format != QStringLiteral("text") && o.format != QStringLiteral("json") &&
            o.format != QStringLiteral("csv"))
            return usage(QStringLiteral("unknown format %1 (text, json, csv)").arg(o.format));
    }
    // With no files the import would have nothing to do, so this is reported as a mistake and not
    // run as an empty success.
    if (o.command == Options::Command::Import && o.files.isEmpty())
        return usage(QStringLiteral("import needs at least one daily log"));
    if (o.command == Options::Command::Export) {
        static const QStringList formats = {QStringLiteral("gpx"), QStringLiteral("kml"),
                                            QStringLiteral("geojson"), QStringLiteral("csv")};
        // Export has no default format, unlike the other commands that take one, so a missing
        // format gets its own message before the list is searched.
        if (o.format.isEmpty())
            return usage(QStringLiteral("export needs --format gpx|kml|geojson|csv"));
        if (!formats.contains(o.format))
            return usage(
                QStringLiteral("unknown export format %1 (gpx, kml, geojson, csv)").arg(o.format));
    }
    if (o.command == Options::Command::Report) {
        static const QStringList formats = {QStringLiteral("text"), QStringLiteral("csv"),
                                            QStringLiteral("ods"), QStringLiteral("json")};
        if (o.format.isEmpty())
            o.format = QStringLiteral("text");
        // The list and the names in the message are written separately, so a new format has to go
        // into both, and into the usage text.
        if (!formats.contains(o.format))
            return usage(
                QStringLiteral("unknown report format %1 (text, csv, ods, json)").arg(o.format));
    }
    if (o.command == Options::Command::Vehicles) {
        if (o.format.isEmpty())
            o.format = QStringLiteral("text");
        // Just two formats here: csv, which events and commands accept, is refused for vehicles.
        if (o.format != QStringLiteral("text") && o.format != QStringLiteral("json"))
            return usage(QStringLiteral("unknown format %1 (text, json)").arg(o.format));
    }
    // The same three formats as for events, with text as the default. The missing --from that the
    // help speaks of is not filled in here: o.from is left unset for the code that runs the
    // command.
    if (o.command == Options::Command::Commands) {
        if (o.format.isEmpty())
            o.format = QStringLiteral("text");
        if (o.format != QStringLiteral("text") && o.format != QStringLiteral("json") &&
            o.format != QStringLiteral("csv"))
            return usage(QStringLiteral("unknown format %1 (text, json, csv)").arg(o.format));
    }
    // By now the format, where the command takes one, is filled in and known, and the files it
    // needs are named. Whether those files exist or can be read has not been looked at.
    return o;
}

// The full help as one string. Its defaults and limits are plain words, not taken from Options or
// from the checks above, so changing a default there leaves this text as it was until it is edited
// too.
QString usageText()
{
    // The compiler joins the adjacent literals into one, so each line needs its own \n, and a
    // missing one runs two lines together. Option descriptions are indented by hand to line up in
    // a terminal.
    return QStringLiteral(
        "Usage:\n"
        "  ombrel-fleet [serve] [--udp ADDR:PORT]... [--follow DIR]... [--db PATH|URL]\n"
        "               [--stale MIN] [--offline MIN] [--keep-days N] [--http ADDR:PORT|none]\n"
        "               [--tiles URL|mbtiles:FILE|dir:FOLDER|none] [--token-file FILE]\n"
        "               [--public-origin URL]\n"
        "               [--max-pages N] [--max-connections N] [--max-connections-per-peer N]\n"
        "               [--export-max-days N] [--desks FILE] [--local-dispatch]\n"
        "  ombrel-fleet import FILE... [--db PATH|URL]\n"
        "  ombrel-fleet export --format gpx|kml|geojson|csv [--vehicle N] [--from T] [--to T]\n"
        "               [-o FILE] [--export-max-days N] [--db PATH|URL]\n"
        "  ombrel-fleet report [--format text|csv|ods|json] [--vehicle N] [--from T] [--to T]\n"
        "               [-o FILE] [--export-max-days N] [--db PATH|URL]\n"
        "  ombrel-fleet vehicles [--format text|json] [--stale MIN] [--db PATH|URL]\n"
        "  ombrel-fleet events [--from T] [--to T] [--format text|json|csv] [--db PATH|URL]\n"
        "  ombrel-fleet fences import FILE.geojson... | fences export [-o FILE] [--db ...]\n"
        "  ombrel-fleet commands [--format text|json|csv] [--vehicle N] [--from T] [--to T]\n"
        "               [--db PATH|URL]\n"
        "  ombrel-fleet --help | --version\n"
        "\n"
        "Keeps every position report of the Velmarin Ombrel station(s) with its time.\n"
        "  serve     receive reports: UDP datagrams (default 127.0.0.1:3600 unless only --follow\n"
        "            is given) and the daily logs of a station's folder (--follow DIR)\n"
        "  import    load old daily logs (MM-DD-YYYY); importing a file twice adds nothing\n"
        "  export    write positions as GPX, KML, GeoJSON or CSV (standard output without -o)\n"
        "  report    trips, stops and distance of each vehicle (or one) over a day or a range;\n"
        "            settings in [Reports] of the settings file\n"
        "  vehicles  each vehicle's last position, last report and state\n"
        "  events    the events raised (stale, offline, live, status, geofence, speed)\n"
        "  fences    add the geofences of a GeoJSON file, or write them all as GeoJSON\n"
        "  commands  the commands desks sent from the dashboard, with their outcomes\n"
        "            (the last 7 days without --from)\n"
        "\n"
        "  --db PATH|URL  an SQLite file (default: $XDG_DATA_HOME/Velmarin Ombrel/fleet.sqlite)\n"
        "                 or postgresql://user@host:port/dbname (postgresql:///db?host=/dir);\n"
        "                 its password from ~/.pgpass, PGPASSFILE or --db-password-file\n"
        "  --db-password-file FILE  the PostgreSQL password (a file only you can read)\n"
        "  --stale MIN    minutes without a report before a vehicle is stale (default 5,\n"
        "                 fractions allowed)\n"
        "  --offline MIN  minutes without a report before a vehicle is offline (default 60)\n"
        "  --keep-days N  delete positions older than N days, once a day (default: keep all)\n"
        "  --http ADDR:PORT|none  the dashboard in a browser (default 127.0.0.1:8080)\n"
        "  --tiles URL|none  the map's tiles, {z}/{x}/{y} (default the OpenStreetMap server)\n"
        "  --tiles mbtiles:FILE|dir:FOLDER  tiles of this machine, for a map without internet:\n"
        "                 a raster MBTiles file or a folder of Z/X/Y.png\n"
        "  --token-file FILE  the dashboard's access token (needed off loopback)\n"
        "  --public-origin URL  where browsers reach the dashboard through a TLS proxy,\n"
        "                 e.g. https://fleet.example.org\n"
        "  --max-pages N  live dashboard pages open at once (default 64)\n"
        "  --max-connections N, --max-connections-per-peer N  the dashboard's connections\n"
        "                 in all and from one address (default 4096 and 256)\n"
        "  --from T, --to T  ISO 8601 times, e.g. 2026-12-23T10:40:00Z; an export without\n"
        "                 them is of today (local), with one of them of the day from or to it;\n"
        "                 a report's window is taken alike\n"
        "  --export-max-days N  the longest window an export or a report covers (default 31)\n"
        "  --desks FILE   who may dispatch from the dashboard: one desk a line, NAME view|dispatch\n"
        "                 TOKEN (a file only you can read); the --token-file token is a view desk\n"
        "  --local-dispatch  without desks, the page on this machine (loopback) dispatches\n"
        "Station names: [Stations] in $XDG_CONFIG_HOME/Velmarin Ombrel/ombrel-fleet.conf,\n"
        "one line per sender address: 192.168.1.20=Harbour; a station that links to the\n"
        "fleet (ws://HOST:PORT/api/station) by its name and token file:\n"
        "Harbour=/etc/ombrel/harbour.token; vehicle names in [Vehicles]: 12=Tug Fjord\n");
}

} // namespace fleet
