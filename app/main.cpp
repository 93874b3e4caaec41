#include "app/CommandLine.h"
#include "app/TerminationSignals.h"
#include "app/frmTerminal.h"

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

    // Taken over before start-up, so a signal during a start-up message box ends the station too.
    TerminationSignals termination;
    if (!termination.errorString().isEmpty())
        std::fprintf(stderr, "ombrel: %s\n", qPrintable(termination.errorString()));

    frmTerminal window;
    QObject::connect(&termination, &TerminationSignals::received, &window,
                     &frmTerminal::EndOnSignal);
    window.Form_Load();
    if (window.ending())
        return 0;
    window.show();
    return app.exec();
}
