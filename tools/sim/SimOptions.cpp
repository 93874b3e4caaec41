/*
 * Turns the command line into either a filled SimOptions or a message with an exit code. The table
 * kOptions is used twice: its rows are first registered with the parser, then, in the same order,
 * the chosen rows hand their text to their take function, which checks it and writes into one
 * shared SimOptions. The first error text stops the loop and drops what was gathered. A rule that
 * spans several options is checked after the loop. Nothing is printed here and the process is not
 * ended; main does both from the result.
 */
#include "tools/sim/SimOptions.h"

#include "common/Version.h"

#include <QCommandLineParser>

#include <cmath>

namespace sim {

namespace {

// Leaves p.options empty, which is how main knows to print the message and return; the nonzero
// exit code also sends the text to stderr rather than stdout.
ParsedOptions failure(const QString& text)
{
    ParsedOptions p;
    p.message = QStringLiteral("ombrel-sim: ") + text +
                QStringLiteral("\nTry 'ombrel-sim --help' for the options.");
    p.exitCode = 2;
    return p;
}

// A whole number in [low, high] from the option's text.
std::optional<qint64> wholeNumber(const QString& text, qint64 low, qint64 high)
{
    bool ok = false;
    // toLongLong also clears ok when the number overflows 64 bits, so an overlong number is
    // refused just like letters or an empty text.
    const qint64 n = text.toLongLong(&ok);
    if (!ok || n < low || n > high)
        return std::nullopt;
    return n;
}

// One command-line option: its name, the name of its value (none for a switch), its help text,
// its default, and how its value goes into the options (an error text when it does not fit). A
// valued option is taken when given or when it has a default; a switch only when given. Options
// are taken in the order of the table.
struct OptionSpec
{
    const char* name;
    const char* valueName; // nullptr: a switch
    const char* help;
    const char* defaultValue;
    // A plain function pointer, so the table's lambdas cannot capture and must reach the options
    // through o. An empty string means the value was accepted.
    QString (*take)(const QString& value, SimOptions& o);
};

// A row's default is text that runs through take like a typed value, so it has to pass that row's
// own check, or a run without the option would fail. A valued row with nullptr as its default,
// such as base, leaves the member as SimOptions initialised it. Defaults are repeated in the help
// texts, so change both together.
const OptionSpec kOptions[] = {
    {"vehicles", "N", "Number of vehicles, 1 to 9999 (default 8).", "8",
     [](const QString& v, SimOptions& o) {
         const auto n = wholeNumber(v, 1, 9999);
         if (!n)
             return QStringLiteral("--vehicles wants a number from 1 to 9999");
         o.fleet.vehicles = int(*n);
         return QString();
     }},
    {"base", "LAT,LON", "Centre of the fleet's area in degrees (default 60.39299,5.32415, Bergen).",
     nullptr,
     [](const QString& v, SimOptions& o) {
         const QStringList parts = v.split(QLatin1Char(','));
         // Both flags start false and parsing is skipped unless there are exactly two parts, so
         // "60.39" or "1,2,3" ends in the error below without an index past the list.
         bool okLat = false, okLon = false;
         const double lat = parts.size() == 2 ? parts[0].trimmed().toDouble(&okLat) : 0;
         const double lon = parts.size() == 2 ? parts[1].trimmed().toDouble(&okLon) : 0;
         if (!okLat || !okLon || std::abs(lat) > 80 || std::abs(lon) > 180)
             return QStringLiteral("--base wants LAT,LON in degrees, such as 45.764,4.8357 "
                                   "(latitude within 80 degrees)");
         o.fleet.baseLatitude = lat;
         o.fleet.baseLongitude = lon;
         return QString();
     }},
    {"radius", "METRES", "Radius of the area in metres (default 3000).", "3000",
     [](const QString& v, SimOptions& o) {
         bool ok = false;
         const double metres = v.toDouble(&ok);
         // Negating the accepted range also refuses NaN, for which both comparisons are false;
         // metres < 10 || metres > 100000 would let it through.
         if (!ok || !(metres >= 10 && metres <= 100000))
             return QStringLiteral("--radius wants metres from 10 to 100000");
         o.fleet.radiusMeters = metres;
         return QString();
     }},
    {"interval", "SECONDS",
     "Seconds between a vehicle's reports, jittered by up to a quarter per vehicle; 0 sends "
     "only answers to polls (default 5).",
     "5",
     [](const QString& v, SimOptions& o) {
         bool ok = false;
         const double seconds = v.toDouble(&ok);
         // Zero is accepted apart from the range because it switches periodic reports off: 0.005
         // is refused, 0 is not.
         if (!ok || !(seconds == 0 || (seconds >= 0.01 && seconds <= 86400)))
             return QStringLiteral("--interval wants 0 or seconds from 0.01 to 86400");
         o.fleet.intervalSeconds = seconds;
         return QString();
     }},
    {"seed", "N", "Seed of the tracks and the noise (default: from the clock; printed at start).",
     nullptr,
     [](const QString& v, SimOptions& o) {
         bool ok = false;
         const quint64 seed = v.toULongLong(&ok);
         if (!ok)
             return QStringLiteral("--seed wants a whole number");
         o.fleet.seed = seed;
         // Without this flag main replaces the seed with one from the clock, so a typed seed, 0
         // included, would be lost.
         o.seedGiven = true;
         return QString();
     }},
    {"baud", "BITS",
     "Line speed the writes are paced to, 10 bits a byte; 0 writes as fast as the line takes it "
     "(default 9600).",
     "9600",
     [](const QString& v, SimOptions& o) {
         const auto n = wholeNumber(v, 0, 10000000);
         if (!n)
             return QStringLiteral("--baud wants 0 or bits per second");
         o.baud = int(*n);
         return QString();
     }},
    {"burst", "COUNT",
     "When the station opens the line, send COUNT reports at once (paced only by --baud), then "
     "go on as usual.",
     nullptr,
     [](const QString& v, SimOptions& o) {
         const auto n = wholeNumber(v, 1, 100000000);
         if (!n)
             return QStringLiteral("--burst wants a count of at least 1");
         o.burst = *n;
         return QString();
     }},
    {"exit-after-burst", nullptr,
     "Exit once the burst (or the replay) has been written and --linger has passed.", nullptr,
     [](const QString&, SimOptions& o) {
         o.exitAfterBurst = true;
         return QString();
     }},
    {"linger", "MS",
     "Milliseconds to wait after the last write before exiting on our own, so the station can "
     "read it (default 500).",
     "500",
     [](const QString& v, SimOptions& o) {
         const auto n = wholeNumber(v, 0, 600000);
         if (!n)
             return QStringLiteral("--linger wants milliseconds");
         o.lingerMs = int(*n);
         return QString();
     }},
    {"noise", nullptr, "Add junk lines, split writes, bundled junk lines and backspaces.", nullptr,
     [](const QString&, SimOptions& o) {
         o.noise = NoiseKinds::standard();
         return QString();
     }},
    {"noise-kinds", "LIST",
     "Choose the noise: a list of junk, split, bundle, backspace, bundle-reports, or all.", nullptr,
     [](const QString& v, SimOptions& o) {
         QString error;
         // This row stands after noise and replaces the whole set, so with both options the list
         // wins, whichever was typed first.
         const auto kinds = NoiseKinds::parse(v, &error);
         if (!kinds)
             return error;
         o.noise = *kinds;
         return QString();
     }},
    {"replay", "FILE",
     "Replay the reports of a daily log written by the station instead of the fleet's own "
     "reports.",
     nullptr,
     [](const QString& v, SimOptions& o) {
         o.replayFile = v;
         return QString();
     }},
    {"replay-gap", "MS", "Milliseconds between replayed reports (default 1000).", "1000",
     [](const QString& v, SimOptions& o) {
         const auto n = wholeNumber(v, 0, 3600000);
         if (!n)
             return QStringLiteral("--replay-gap wants milliseconds");
         o.replayGapMs = int(*n);
         return QString();
     }},
    {"link", "PATH", "Make a symbolic link to the device at PATH (removed on exit).", nullptr,
     [](const QString& v, SimOptions& o) {
         o.linkPath = v;
         return QString();
     }},
    {"print-path-only", nullptr, "Print the bare device path as the first line of standard output.",
     nullptr,
     [](const QString&, SimOptions& o) {
         o.printPathOnly = true;
         return QString();
     }},
    {"keep-running", nullptr,
     "When the station closes the line, put a fresh device behind --link and wait for the next "
     "open instead of exiting.",
     nullptr,
     [](const QString&, SimOptions& o) {
         o.keepRunning = true;
         return QString();
     }},
};

} // namespace

ParsedOptions parseSimOptions(const QStringList& arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "A simulated radio modem with a fleet of vehicles behind it, on a pseudo-terminal.\n"
        "The first line on standard output names the device: \"ombrel-sim: modem on PATH\"."));
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")},
                                     QStringLiteral("Displays version information."));
    parser.addOption(version);
    // Filled in table order, so options[i] belongs to kOptions[i]; the loop that takes the values
    // depends on it.
    QList<QCommandLineOption> options;
    for (const OptionSpec& spec : kOptions) {
        QCommandLineOption option(QString::fromLatin1(spec.name), QString::fromLatin1(spec.help));
        if (spec.valueName)
            option.setValueName(QString::fromLatin1(spec.valueName));
        if (spec.defaultValue)
            option.setDefaultValue(QString::fromLatin1(spec.defaultValue));
        options.append(option);
    }
    parser.addOptions(options);

    // parse only records errors, whereas process would print and exit by itself. An unknown option
    // is reported even beside --help, while a stray argument beside it is not.
    if (!parser.parse(arguments))
        return failure(parser.errorText());
    if (parser.isSet(help)) {
        ParsedOptions p;
        p.message = parser.helpText();
        return p;
    }
    if (parser.isSet(version)) {
        ParsedOptions p;
        p.message = QStringLiteral("ombrel-sim " OMBREL_VERSION);
        return p;
    }
    if (!parser.positionalArguments().isEmpty())
        return failure(QStringLiteral("unexpected argument \"%1\"")
                           .arg(parser.positionalArguments().constFirst()));

    SimOptions o;
    for (qsizetype i = 0; i < options.size(); ++i) {
        const OptionSpec& spec = kOptions[i];
        // isSet is false for an option that merely has a default, hence the second test; value
        // then returns the default text.
        const bool take = spec.valueName ? parser.isSet(options[i]) || spec.defaultValue
                                         : parser.isSet(options[i]);
        if (!take)
            continue;
        // For a repeated option, value returns the last one given: --baud 1200 --baud 4800 gives
        // 4800.
        const QString error = spec.take(parser.value(options[i]), o);
        if (!error.isEmpty())
            return failure(error);
    }
    // Has to wait until the loop has ended, since replay stands after exit-after-burst in the
    // table. With neither source, TrafficSource would not become done and the exit would have
    // nothing to follow.
    if (o.exitAfterBurst && o.burst == 0 && o.replayFile.isEmpty())
        return failure(QStringLiteral("--exit-after-burst needs --burst or --replay"));

    ParsedOptions p;
    p.options = o;
    return p;
}

} // namespace sim
