#include "CommandLine.h"
#include "frmTerminal.h"

#include <QApplication>

#include <cstdio>

int main(int argc, char* argv[])
{
    // Before QApplication: --help and --version need no display.
    if (const auto early = earlyCommandLine(argc, argv)) {
        std::fputs(early->text.c_str(), stdout);
        return early->exitCode;
    }

    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(kAppTitle);
    QCoreApplication::setOrganizationName(kAppTitle);

    frmTerminal window;
    window.Form_Load();
    if (window.ending())
        return 0;
    window.show();
    return app.exec();
}
