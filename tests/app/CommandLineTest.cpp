// --help and --version: the station's scan of its arguments before Qt starts, and the real
// programs asked on a machine without a display.

#include "app/CommandLine.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <vector>

namespace {

enum class Early { none, help, version };

// Runs earlyCommandLine on args and sorts its answer by text: whatever does not start with the
// usage line counts as version.
Early scan(std::vector<const char*> args)
{
    // The program name takes the place of argv[0], so the table rows list just the real arguments.
    args.insert(args.begin(), "ombrel");
    const auto early = earlyCommandLine(int(args.size()), args.data());
    if (!early)
        return Early::none;
    EXPECT_EQ(early->exitCode, 0);
    return early->text.starts_with("Usage: ombrel") ? Early::help : Early::version;
}

// A program run with nothing but PATH and HOME in its environment: no DISPLAY, no
// WAYLAND_DISPLAY, no QT_QPA_PLATFORM.
struct ProgramRun
{
    // Stays -1 unless the program exits normally, so a crash cannot pass for exit code 0.
    int exitCode = -1;
    bool finished = false;
    QString out, err;
};

// Runs a program to its end and collects its output, waiting at most 10 seconds. Callers check
// finished before the other fields.
ProgramRun runWithoutDisplay(const QString& program, const QStringList& args, const QString& home)
{
    QProcess p;
    // Starts empty instead of copying the test's own environment, so display variables of the
    // machine running the tests do not leak in.
    QProcessEnvironment env;
    env.insert("PATH", "/usr/bin:/bin");
    env.insert("HOME", home);
    // Keeps the configuration directory inside the temporary home as well.
    env.insert("XDG_CONFIG_HOME", home + "/config");
    p.setProcessEnvironment(env);
    p.setWorkingDirectory(home);
    p.start(program, args);
    ProgramRun r;
    // False on a timeout, and also when the program could not be started.
    r.finished = p.waitForFinished(10000);
    if (!r.finished) {
        // The second wait lets the killed process end before its output is read and p is
        // destroyed.
        p.kill();
        p.waitForFinished(3000);
    }
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromLocal8Bit(p.readAllStandardOutput());
    r.err = QString::fromLocal8Bit(p.readAllStandardError());
    return r;
}

} // namespace

TEST(CommandLine, helpAndVersionAreFoundAmongQtsOwnArgumentsButNotAsTheirValues)
{
    // The rows turn on which Qt options take a value. -qwindowtitle takes the next argument, so
    // "-qwindowtitle --help" asks for nothing, while a further --version after it is found.
    // -reverse takes none and -style=Fusion carries its own, so the --help after them counts. When
    // both are asked for, the first one wins.
    const struct
    {
        std::vector<const char*> args;
        Early expected;
    } cases[] = {
        {{}, Early::none},
        {{"--help"}, Early::help},
        {{"-h"}, Early::help},
        {{"--version"}, Early::version},
        {{"-v"}, Early::version},
        {{"-platform", "offscreen", "--version"}, Early::version},
        {{"-reverse", "--help"}, Early::help},
        {{"-style=Fusion", "--help"}, Early::help},
        {{"-qwindowtitle", "--help"}, Early::none},
        {{"--qwindowtitle", "--version"}, Early::none},
        {{"-style", "-v"}, Early::none},
        {{"-qwindowtitle", "--help", "--version"}, Early::version},
        {{"-platform"}, Early::none},
        {{"--helpme", "-version", "help"}, Early::none},
        {{"--version", "--help"}, Early::version},
    };
    for (const auto& c : cases) {
        // The joined arguments name the failing row in the test output.
        std::string joined;
        for (const char* a : c.args)
            joined += std::string(a) + " ";
        EXPECT_EQ(scan(c.args), c.expected) << joined;
    }
}

TEST(CommandLine, everyProgramAnswersHelpAndVersionWithoutADisplay)
{
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    // The version comes from the build, so the test needs no change when it does.
    const QString version = QStringLiteral(OMBREL_EXPECTED_VERSION);
    const struct
    {
        const char* program;
        const char* arg;
        QString expected; // the start of standard output
    } cases[] = {
        {OMBREL_BINARY, "--version", "ombrel " + version + "\n"},
        {OMBREL_BINARY, "-v", "ombrel " + version + "\n"},
        {OMBREL_BINARY, "--help", "Usage: ombrel [QT-OPTION...]\n"},
        {OMBREL_SIM_BINARY, "--version", "ombrel-sim " + version + "\n"},
        {OMBREL_SIM_BINARY, "--help", "Usage: "},
    };
    // Each row is a fresh process, but all share one temporary home.
    for (const auto& c : cases) {
        const ProgramRun r = runWithoutDisplay(QString::fromUtf8(c.program), {c.arg}, home.path());
        // Stops the whole test, since the output of a killed program says nothing; the checks
        // after it let the remaining rows run.
        ASSERT_TRUE(r.finished) << c.program << " " << c.arg << " is still running";
        EXPECT_EQ(r.exitCode, 0) << c.program << " " << c.arg << ": " << qPrintable(r.err);
        EXPECT_TRUE(r.out.startsWith(c.expected))
            << c.program << " " << c.arg << ": " << qPrintable(r.out);
        // Standard error must be empty too, so a complaint about the missing display fails the
        // test even if the answer is right.
        EXPECT_EQ(r.err, QString()) << c.program << " " << c.arg;
    }
    // The exact version line, nothing after it.
    EXPECT_EQ(runWithoutDisplay(OMBREL_BINARY, {"--version"}, home.path()).out,
              "ombrel " + version + "\n");
}

TEST(CommandLine, helpOpensNeitherWindowNorPortWhereTheStationCouldStart)
{
    // With the offscreen platform the station itself would start, open Com1 and keep running
    // until closed; --help must end at once and leave no files behind.
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    QProcess p;
    // Unlike runWithoutDisplay this keeps the full environment, so that a display problem cannot
    // be what ends the program.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    // Configuration and working directory both lie in the temporary home, so files written to
    // either show up in the final listing.
    env.insert("XDG_CONFIG_HOME", home.path() + "/config");
    p.setProcessEnvironment(env);
    p.setWorkingDirectory(home.path());
    QElapsedTimer timer;
    timer.start();
    // The platform option comes first, so the scan has to step over its value to find --help.
    p.start(QStringLiteral(OMBREL_BINARY), {"-platform", "offscreen", "--help"});
    const bool finished = p.waitForFinished(10000);
    // A station that did start would run on, so it is killed before the assertion below can leave
    // the test.
    if (!finished) {
        p.kill();
        p.waitForFinished(3000);
    }
    ASSERT_TRUE(finished) << "ombrel --help started the station";
    EXPECT_EQ(p.exitCode(), 0);
    // Nothing was written: no settings file, no output files.
    EXPECT_TRUE(QDir(home.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
}
