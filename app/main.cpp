#include "frmTerminal.h"

#include <QApplication>

int main(int argc, char* argv[])
{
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
