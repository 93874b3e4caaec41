#include "SimOptions.h"

#include "Version.h"

#include <QCommandLineParser>

#include <cmath>

namespace sim {

namespace {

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
    const qint64 n = text.toLongLong(&ok);
    if (!ok || n < low || n > high)
        return std::nullopt;
    return n;
}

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
    const QCommandLineOption vehicles(QStringLiteral("vehicles"),
                                      QStringLiteral("Number of vehicles, 1 to 9999 (default 8)."),
                                      QStringLiteral("N"), QStringLiteral("8"));
    const QCommandLineOption base(
        QStringLiteral("base"),
        QStringLiteral("Centre of the fleet's area in degrees (default 60.39299,5.32415, Bergen)."),
        QStringLiteral("LAT,LON"));
    const QCommandLineOption radius(QStringLiteral("radius"),
                                    QStringLiteral("Radius of the area in metres (default 3000)."),
                                    QStringLiteral("METRES"), QStringLiteral("3000"));
    const QCommandLineOption interval(
        QStringLiteral("interval"),
        QStringLiteral("Seconds between a vehicle's reports, jittered by up to a quarter per "
                       "vehicle; 0 sends only answers to polls (default 5)."),
        QStringLiteral("SECONDS"), QStringLiteral("5"));
    const QCommandLineOption seed(QStringLiteral("seed"),
                                  QStringLiteral("Seed of the tracks and the noise (default: "
                                                 "from the clock; printed at start)."),
                                  QStringLiteral("N"));
    const QCommandLineOption baud(
        QStringLiteral("baud"),
        QStringLiteral("Line speed the writes are paced to, 10 bits a byte; 0 writes as fast "
                       "as the line takes it (default 9600)."),
        QStringLiteral("BITS"), QStringLiteral("9600"));
    const QCommandLineOption burst(
        QStringLiteral("burst"),
        QStringLiteral("When the station opens the line, send COUNT reports at once (paced "
                       "only by --baud), then go on as usual."),
        QStringLiteral("COUNT"));
    const QCommandLineOption exitAfterBurst(
        QStringLiteral("exit-after-burst"),
        QStringLiteral("Exit once the burst (or the replay) has been written and --linger has "
                       "passed."));
    const QCommandLineOption linger(
        QStringLiteral("linger"),
        QStringLiteral("Milliseconds to wait after the last write before exiting on our own, so "
                       "the station can read it (default 500)."),
        QStringLiteral("MS"), QStringLiteral("500"));
    const QCommandLineOption noise(
        QStringLiteral("noise"),
        QStringLiteral("Add junk lines, split writes, bundled junk lines and backspaces."));
    const QCommandLineOption noiseKinds(
        QStringLiteral("noise-kinds"),
        QStringLiteral("Choose the noise: a list of junk, split, bundle, backspace, "
                       "bundle-reports, or all."),
        QStringLiteral("LIST"));
    const QCommandLineOption replay(
        QStringLiteral("replay"),
        QStringLiteral("Replay the reports of a daily log written by the station instead of "
                       "the fleet's own reports."),
        QStringLiteral("FILE"));
    const QCommandLineOption replayGap(
        QStringLiteral("replay-gap"),
        QStringLiteral("Milliseconds between replayed reports (default 1000)."),
        QStringLiteral("MS"), QStringLiteral("1000"));
    const QCommandLineOption link(
        QStringLiteral("link"),
        QStringLiteral("Make a symbolic link to the device at PATH (removed on exit)."),
        QStringLiteral("PATH"));
    const QCommandLineOption printPathOnly(
        QStringLiteral("print-path-only"),
        QStringLiteral("Print the bare device path as the first line of standard output."));
    const QCommandLineOption keepRunning(
        QStringLiteral("keep-running"),
        QStringLiteral("When the station closes the line, put a fresh device behind --link and "
                       "wait for the next open instead of exiting."));
    parser.addOptions({vehicles, base, radius, interval, seed, baud, burst, exitAfterBurst, linger,
                       noise, noiseKinds, replay, replayGap, link, printPathOnly, keepRunning});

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
    if (auto n = wholeNumber(parser.value(vehicles), 1, 9999))
        o.fleet.vehicles = int(*n);
    else
        return failure(QStringLiteral("--vehicles wants a number from 1 to 9999"));

    if (parser.isSet(base)) {
        const QStringList parts = parser.value(base).split(QLatin1Char(','));
        bool okLat = false, okLon = false;
        const double lat = parts.size() == 2 ? parts[0].trimmed().toDouble(&okLat) : 0;
        const double lon = parts.size() == 2 ? parts[1].trimmed().toDouble(&okLon) : 0;
        if (!okLat || !okLon || std::abs(lat) > 80 || std::abs(lon) > 180)
            return failure(QStringLiteral("--base wants LAT,LON in degrees, such as "
                                          "45.764,4.8357 (latitude within 80 degrees)"));
        o.fleet.baseLatitude = lat;
        o.fleet.baseLongitude = lon;
    }

    bool ok = false;
    const double metres = parser.value(radius).toDouble(&ok);
    if (!ok || !(metres >= 10 && metres <= 100000))
        return failure(QStringLiteral("--radius wants metres from 10 to 100000"));
    o.fleet.radiusMeters = metres;

    const double seconds = parser.value(interval).toDouble(&ok);
    if (!ok || !(seconds == 0 || (seconds >= 0.01 && seconds <= 86400)))
        return failure(QStringLiteral("--interval wants 0 or seconds from 0.01 to 86400"));
    o.fleet.intervalSeconds = seconds;

    if (parser.isSet(seed)) {
        const quint64 s = parser.value(seed).toULongLong(&ok);
        if (!ok)
            return failure(QStringLiteral("--seed wants a whole number"));
        o.fleet.seed = s;
        o.seedGiven = true;
    }

    if (auto n = wholeNumber(parser.value(baud), 0, 10000000))
        o.baud = int(*n);
    else
        return failure(QStringLiteral("--baud wants 0 or bits per second"));

    if (parser.isSet(burst)) {
        if (auto n = wholeNumber(parser.value(burst), 1, 100000000))
            o.burst = *n;
        else
            return failure(QStringLiteral("--burst wants a count of at least 1"));
    }
    o.exitAfterBurst = parser.isSet(exitAfterBurst);
    if (auto n = wholeNumber(parser.value(linger), 0, 600000))
        o.lingerMs = int(*n);
    else
        return failure(QStringLiteral("--linger wants milliseconds"));

    if (parser.isSet(noise))
        o.noise = NoiseKinds::standard();
    if (parser.isSet(noiseKinds)) {
        QString error;
        const auto kinds = NoiseKinds::parse(parser.value(noiseKinds), &error);
        if (!kinds)
            return failure(error);
        o.noise = *kinds;
    }

    o.replayFile = parser.value(replay);
    if (auto n = wholeNumber(parser.value(replayGap), 0, 3600000))
        o.replayGapMs = int(*n);
    else
        return failure(QStringLiteral("--replay-gap wants milliseconds"));
    if (o.exitAfterBurst && o.burst == 0 && o.replayFile.isEmpty())
        return failure(QStringLiteral("--exit-after-burst needs --burst or --replay"));

    o.linkPath = parser.value(link);
    o.printPathOnly = parser.isSet(printPathOnly);
    o.keepRunning = parser.isSet(keepRunning);

    ParsedOptions p;
    p.options = o;
    return p;
}

} // namespace sim
