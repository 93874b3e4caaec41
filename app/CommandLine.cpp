/*
 * Scans the arguments once from left to right and returns a text with exit code 0 at the first
 * help or version option, or nothing if there is none. Qt options that take a value are listed
 * without dashes, so optionName strips them before the lookup, and a match makes the scan step
 * over the next argument. Nothing is printed here; the caller gets the text.
 */
#include "app/CommandLine.h"

#include "common/Version.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace {

// Qt's own options that take the next argument as their value (QGuiApplication, QApplication
// and the xcb platform). Qt accepts them with one dash or two.
constexpr std::array<std::string_view, 16> kQtOptionsWithValue = {
    "platform",      "platformpluginpath",
    "platformtheme", "plugin",
    "qmljsdebugger", "qwindowgeometry",
    "qwindowicon",   "qwindowtitle",
    "session",       "display",
    "geometry",      "style",
    "stylesheet",    "title",
    "name",          "visual",
};

std::string_view optionName(std::string_view arg)
{
    // Two dashes are tested first: "--style" also starts with one, and would come out as "-style",
    // which the table does not hold.
    if (arg.starts_with("--"))
        return arg.substr(2);
    if (arg.starts_with("-"))
        return arg.substr(1);
    return {};
}

} // namespace

std::string stationHelpText()
{
    return "Usage: ombrel [QT-OPTION...]\n"
           "\n"
           "Velmarin Ombrel, the host station of a vehicle radio network: drives the radio modem\n"
           "on a serial port, shows the vehicles' position reports and writes GPS.GPS and the\n"
           "daily log MM-DD-YYYY in the current directory. Everything else is set in the window.\n"
           "\n"
           "Options:\n"
           "  -h, --help     Print this help and exit.\n"
           "  -v, --version  Print the version and exit.\n"
           "Any other argument goes to Qt, for example -platform xcb or -style Fusion.\n"
           "\n"
           "Settings: $XDG_CONFIG_HOME/Velmarin Ombrel/Velmarin Ombrel.conf (by default in\n"
           "~/.config); its [Ports] section maps port numbers to devices (Com1=/dev/ttyUSB0),\n"
           "its [Fleet] section (Url=, TokenFile=, Name=) links the station to ombrel-fleet.\n"
           "The desktop entry starts the station in ~/Ombrel through ombrel-launch.\n"
           "See ombrel(1).\n";
}

std::string stationVersionText()
{
    return std::string("ombrel ") + OMBREL_VERSION + "\n";
}

std::optional<EarlyExit> earlyCommandLine(int argc, const char* const* argv)
{
    for (int i = 1; i < argc; ++i) {
        // A null entry is read as an empty argument, since a string_view must not be built from a
        // null pointer.
        const std::string_view arg = argv[i] ? argv[i] : "";
        if (arg == "-h" || arg == "--help")
            return EarlyExit{stationHelpText(), 0};
        if (arg == "-v" || arg == "--version")
            return EarlyExit{stationVersionText(), 0};
        const std::string_view name = optionName(arg);
        // With "-title -v" the scan skips "-v" and goes on. "-style=Fusion" gives the name
        // "style=Fusion", which matches nothing, so the argument after it is still examined.
        if (std::find(kQtOptionsWithValue.begin(), kQtOptionsWithValue.end(), name) !=
            kQtOptionsWithValue.end())
            ++i; // its value, whatever it looks like
    }
    return std::nullopt;
}
