#pragma once
// The station's own command-line options, looked at before Qt starts: `--help` and `--version`
// print their text and end the program without opening a window, a display or a port, so they
// work on a machine without a display. Every other argument is left to Qt (-platform, -style,
// -qwindowgeometry ...), as it always was; an argument that is the value of such a Qt option
// (`-qwindowtitle --help`) is not taken for one of ours.

#include <optional>
#include <string>

struct EarlyExit
{
    std::string text; // for standard output, ends with a newline
    int exitCode = 0;
};

// The text to print and the exit code when the arguments ask for help or the version; nothing
// when the station should start.
std::optional<EarlyExit> earlyCommandLine(int argc, const char* const* argv);

std::string stationHelpText();
std::string stationVersionText();
