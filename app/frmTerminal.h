#pragma once
// frmTerminal: the station's main window.
//
// It carries the terminal txtTerm, the status bar sbrStatus with the panels "Status", "Settings"
// and "ConnectTime", and the four menus. The station itself (Station.h: the serial port MSComm1,
// the receive path and its outputs, the UDP socket, the device wait, Timer1 of the connect clock,
// the switches) lives in station(): the window draws what it signals and passes the menu actions
// on. Handlers are named after their control and event (mnuOpen_Click); they run one at a time on
// the event thread, and other handlers run in between only while one waits in a modal prompt or
// in the shutdown wait.

#include "app/Station.h"
#include "app/TerminalScreen.h"
#include "common/Clock.h"
#include "common/OperatorPrompts.h"
#include "common/StatusPanels.h"
#include "link/LinkTiming.h"
#include "receive/TerminalBuffer.h"

#include <QMainWindow>

#include <functional>
#include <memory>
#include <optional>

class FleetLink;
class PortCommandTarget;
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
        // The fleet link's clocks and log (default: the product's clocks, standard error).
        std::optional<LinkTiming> fleetTiming;
        std::function<void(const QString&)> fleetLog;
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

    // StatusPanels: the labels of the status bar.
    void setPanelText(const QString& key, const QString& text) override;
    QString panelText(const QString& key) const override;

    Station& station() { return *m_station; }
    const Station& station() const { return *m_station; }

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

    // The operator's last answers to the command prompts (VehicleCommands.h).
    QString LastVehicle;
    QString LastMessage;

    QLabel* statusPanel(const QString& key) const;
    bool ending() const { return m_station->ending(); }

    // The link to the fleet service, when the settings file has a [Fleet] section that holds up;
    // null otherwise. Started by Form_Load.
    FleetLink* fleetLink() const { return m_fleetLink.get(); }

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void buildMenus();
    void buildStatusBar();
    void showPort(bool open);
    void endProgram();

    std::unique_ptr<QtPrompts> m_realPrompts;
    OperatorPrompts* m_prompts;
    SystemClock m_systemClock;
    const Clock* m_clock;
    std::function<void()> m_endProgram;
    std::function<void()> m_exitProcess;
    std::unique_ptr<Station> m_station;

    QLabel* m_panelStatus = nullptr;
    QLabel* m_panelSettings = nullptr;
    QLabel* m_panelConnectTime = nullptr;

    // The fleet link's wiring: built from [Fleet], its state in the "Status" panel, its commands
    // through PortCommandTarget.
    void startFleetLink();
    void showFleetLinkStatus(const QString& text);
    std::optional<LinkTiming> m_fleetTiming;
    std::function<void(const QString&)> m_fleetLog;
    std::unique_ptr<PortCommandTarget> m_fleetTarget;
    std::unique_ptr<FleetLink> m_fleetLink;

};
