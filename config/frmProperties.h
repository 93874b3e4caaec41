#pragma once
// The "CommPort Properties" dialog: port, speed, framing, flow control and echo.
//
// It shows what the component holds when it opens (Form_Load), and OK applies the choices to the
// component in a fixed order: echo, port number (closing and reopening an open port), settings
// text, handshaking; then it stores them and closes. A failing step shows the component's
// description and leaves the dialog open with the earlier steps in effect. Cancel and the close
// button change nothing; Escape presses no button. Build a fresh dialog for each opening:
//
//     frmProperties dlg({comm, echoSetting, store, prompts, setMark}, window);
//     dlg.Form_Load();
//     dlg.exec();

#include "serial/MSComm.h"
#include "common/OperatorPrompts.h"
#include "config/SettingsStore.h"

#include <QDialog>

#include <functional>

class QComboBox;
class QPushButton;
class QRadioButton;
class QTabBar;
class QTabWidget;
class QFrame;
class QGroupBox;
class QKeyEvent;

// The parity entry that a settings text's parity letter selects: "e", "m", "n", "o" and "s"
// select "Even", "Mark", "None", "Odd" and "Space"; any other letter, upper case included,
// selects none (empty text).
QString ParityEntryFor(const QString& letter);

class frmProperties : public QDialog
{
    Q_OBJECT
public:
    struct Context
    {
        MSComm& comm;
        bool& echoSetting;
        SettingsStore& store;
        OperatorPrompts& prompts;
        std::function<void(bool)> setOpenCheckMark; // the check mark of "Port &Open"
        std::function<void()> okPressed = {};       // runs as OK starts, before anything applies
    };

    explicit frmProperties(Context context, QWidget* parent = nullptr);

    // Centres the dialog on the screen, puts fraSettings on the tab page and shows the
    // component's current values.
    void Form_Load();
    void LoadPropertySettings();
    void optFlow_Click(int index);
    void optEcho_Click(int index);
    void cmdOK_Click();
    void cmdCancel_Click();

    qint16 PendingFlow = 0;
    bool PendingEcho = false;

    QComboBox* cboPort = nullptr;
    QComboBox* cboSpeed = nullptr;
    QComboBox* cboDataBits = nullptr;
    QComboBox* cboParity = nullptr;
    QComboBox* cboStopBits = nullptr;
    QRadioButton* optFlow[4] = {};
    QRadioButton* optEcho[2] = {};
    QPushButton* cmdOK = nullptr;
    QPushButton* cmdCancel = nullptr;

    QTabWidget* tabSettings = nullptr;
    QWidget* tabPage = nullptr; // the page area of the tab strip's single tab
    QFrame* fraSettings = nullptr;
    QGroupBox* Frame1 = nullptr;        // "Maximum Speed"
    QGroupBox* fraConnection = nullptr; // "Connection Preferences"
    QGroupBox* Frame7 = nullptr;        // "&Echo"
    QGroupBox* Frame5 = nullptr;        // "&Flow Control"

protected:
    // Escape presses no button; Enter still presses the default button (OK).
    void keyPressEvent(QKeyEvent* event) override;

private:
    void buildControls();
    void applyTabOrder();
    // Selecting an option from code runs its click handler, as an operator's click does.
    void selectFlow(int index);
    void selectEcho(int index);
    void fillPortList();
    void selectEntry(QComboBox* list, const QString& text, bool addWhenMissing);

    Context m_context;
};
