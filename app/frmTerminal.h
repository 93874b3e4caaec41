#pragma once
// frmTerminal: the station's main window and the owner of all its state.
//
// It carries the terminal txtTerm, the status bar sbrStatus with the panels "Status", "Settings"
// and "ConnectTime", the four menus, and the components without a face: the serial port MSComm1,
// the UDP socket, and Timer1 of the connect clock. Handlers are named after their control and
// event (mnuOpen_Click, Timer1_Timer); they run one at a time on the event thread, and other
// handlers run in between only while one waits in a modal prompt or in the shutdown wait.

#include "common/Clock.h"
#include "serial/MSComm.h"
#include "common/OperatorPrompts.h"
#include "app/PortReconnect.h"
#include "redirect/RdctSocket.h"
#include "receive/ReceivePath.h"
#include "config/SettingsStore.h"
#include "common/StatusPanels.h"
#include "app/TerminalScreen.h"
#include "receive/TerminalBuffer.h"

#include <QDateTime>
#include <QMainWindow>
#include <QTimer>

#include <functional>
#include <memory>

class QAction;
class QLabel;
class QMenu;
class QtPrompts;

class frmTerminal : public QMainWindow, public StatusPanels
{
    Q_OBJECT
public:
    // What tests put in place of the screen's prompts, the system clock and ending the process.
    struct Hooks
    {
        OperatorPrompts* prompts = nullptr; // default: real message and input boxes
        const Clock* clock = nullptr;       // default: the system clock
        std::function<void()> endProgram;   // default: quit the application
        std::function<void()> exitProcess;  // default: ExitProcessNow(), after a signal
    };

    explicit frmTerminal(QWidget* parent = nullptr);
    explicit frmTerminal(Hooks hooks, QWidget* parent = nullptr);
    ~frmTerminal() override;

    // Start-up and the window's own events.
    void Form_Load();
    void Form_Resize();
    bool Form_Unload(); // false: the close is refused
    // SIGTERM, SIGINT or SIGHUP: ends the program at once, with no prompt (TerminationSignals.h).
    void EndOnSignal();

    // "&CommPort"
    void mnuOpen_Click();
    void mnuProperties_Click();
    // "&Vehicle Ops"
    void mnuDial_Click();
    void mnuMsg_Click();
    // "&Dbug"
    void mnuDebugToggle_Click();
    // "&Redirect"
    void mniEnable_Click();
    void mniUDPSetting_Click();

    // The connect clock.
    void StartConnectClock();
    void StopConnectClock();
    void Timer1_Timer();

    // The serial component's event.
    void MSComm1_OnComm();
    // Writes out a received line that waits for the LF that may follow its CR (ReceivePath.h), as
    // an empty received piece; does nothing when no line waits. Runs when the port closes, by any
    // path, and when the program ends; call it before anything else that ends the program.
    void releaseHeldLine();

    // StatusPanels
    void setPanelText(const QString& key, const QString& text) override;
    QString panelText(const QString& key) const override;

    bool DebugInput() const { return m_debugInput; }
    bool RedirectEnabled() const;
    bool EchoSetting() const { return m_echoSetting; }

    MSComm MSComm1;
    // Waits for a device that went away to come back, and reopens the port then.
    PortReconnect portReconnect{[this] { return reopenPort(); }};
    RdctSocket rdctSocket;
    SettingsStore store;
    QTimer Timer1;
    // The terminal: txtTerm is the text the receive path writes, terminalScreen shows it.
    TerminalBuffer* txtTerm = nullptr;
    TerminalScreen* terminalScreen = nullptr;

    QMenu* mnuPort = nullptr;
    QAction* mnuOpen = nullptr;
    QAction* mnuProperties = nullptr;
    QMenu* mnuCall = nullptr;
    QAction* mnuDial = nullptr;
    QAction* mnuMsg = nullptr;
    QMenu* mnuDebug = nullptr;
    QAction* mnuDebugToggle = nullptr;
    QMenu* mnuRedirect = nullptr;
    QAction* mniEnable = nullptr;
    QAction* mniUDPSetting = nullptr;

    QString LastVehicle;
    QString LastMessage;
    QDateTime ConnectStart;
    ReceiveState receiveState;

    QLabel* statusPanel(const QString& key) const;
    bool ending() const { return m_ending; }

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void buildMenus();
    void buildStatusBar();
    void showOpenPort();
    void showClosedPort();
    bool reopenPort();
    void endDeviceWait();
    void endProgram();
    void receivePiece(const QString& piece);
    // Sends a vehicle command's frame (VehicleCommands.h) and restarts the connect clock.
    void sendCommand(const QString& frame);

    std::unique_ptr<QtPrompts> m_realPrompts;
    OperatorPrompts* m_prompts;
    SystemClock m_systemClock;
    const Clock* m_clock;
    std::function<void()> m_endProgram;
    std::function<void()> m_exitProcess;
    ReceiveContext m_receiveContext;
    std::unique_ptr<OneShotTimer> m_heldLineTimer;

    QLabel* m_panelStatus = nullptr;
    QLabel* m_panelSettings = nullptr;
    QLabel* m_panelConnectTime = nullptr;

    bool m_debugInput = false;
    bool m_echoSetting = false;
    bool m_unloading = false;
    bool m_ending = false;
};
