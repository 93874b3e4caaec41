#pragma once
// Station: everything the station does between its serial line and its outputs, without a window.
//
// It owns the serial port MSComm1 and turns its events into outputs (MSComm1_OnComm): line
// assembly and ReceiveState, the held line and its quiet timer, the report files, the redirect
// socket rdctSocket, and the terminal txtTerm that the receive path writes. It owns the wait for a
// device that went away (portReconnect), the connect clock (Timer1, ConnectStart), the debug and
// redirect switches, the shutdown wait, and the command path to the radio (send).
//
// The window draws what Station signals (the panels' texts, the port shown open or closed, the
// switches) and passes the operator's menu actions on; questions for the operator go through
// OperatorPrompts. Everything here is state of its own: nothing reads a panel's text or a menu's
// check mark back. QtCore and QtNetwork only, so tests and the command link drive it without
// widgets. It runs on the event thread, one handler at a time, as the window's handlers do.

#include "app/PortReconnect.h"
#include "app/ShutdownDrain.h"
#include "common/Clock.h"
#include "common/Failure.h"
#include "common/OperatorPrompts.h"
#include "common/StatusPanels.h"
#include "config/SettingsStore.h"
#include "receive/ReceivePath.h"
#include "redirect/RdctSocket.h"
#include "serial/MSComm.h"

#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>

class Station : public QObject, public StatusPanels
{
    Q_OBJECT
public:
    // Where a command to a vehicle comes from: the operator's "Vehicle Ops" menu, or a desk that
    // reaches the station from elsewhere.
    enum class Origin { Operator, RemoteDesk };
    // What became of a command. The operator's commands end in Sent or PortClosed (the port could
    // not be opened); a remote desk's in any of them.
    enum class SendOutcome {
        Sent,         // the frame went to Output
        PortClosed,   // the port is closed (a remote command never opens it)
        PortBusy,     // the frame would pass the transmit buffer's bound (remote only)
        ShuttingDown, // the shutdown wait runs, or the station ends (remote only)
    };
    // "sent", "port closed", "port busy", "shutting down".
    static QString outcomeText(SendOutcome outcome);

    struct Parts
    {
        // The terminal the receive path writes (txtTerm).
        TerminalView& terminal;
        OperatorPrompts& prompts;
        const Clock& clock;
        // Where the output files go; empty: the working directory.
        QString directory = {};
    };

    explicit Station(Parts parts, QObject* parent = nullptr);
    ~Station() override;

    // Start-up: applies the stored port settings to MSComm1 and EchoSetting (PortSettings.h). False
    // when they could not be applied; the reason has been shown then.
    bool applyStoredSettings(LastError& lastError);

    // The port toggle ("Port &Open"): ends a device wait, closes an open port or opens a closed
    // one, warns when that fails, and shows the port as it is then.
    void togglePort();

    // Writes one frame to Output and restarts the connect clock. For the operator, a closed port is
    // opened first through the toggle (if it stays closed, nothing is written), and a frame that
    // fills the transmit buffer raises the component's transmit-full event with its prompt, as any
    // write does. A remote desk never opens a port and is never asked anything: it gets an outcome
    // instead. The operator's remembered answers (LastVehicle, LastMessage) are the window's: a
    // frame sent here never changes them.
    SendOutcome send(const QString& frame, Origin origin);

    // The connect clock in the "ConnectTime" panel (ConnectClock.h).
    void StartConnectClock();
    void StopConnectClock();
    void Timer1_Timer();

    // The serial component's event.
    void MSComm1_OnComm();
    // Writes out a received line that waits for the LF that may follow its CR (ReceivePath.h), as
    // an empty received piece; does nothing when no line waits. Runs when the port closes, by any
    // path, and when the station ends.
    void releaseHeldLine();

    // Ends a wait for a device that went away: the operator (or a command) acts on the port. The
    // Status panel no longer claims the wait; what happened to the device stays shown.
    void endDeviceWait();
    // Whether the Status panel shows the device-wait line now (a wait runs and nothing has
    // written the panel since it began).
    bool deviceWaitShown() const { return m_deviceWaitShown; }

    // The operator's switches, off at every start. Each setter signals the new value.
    bool DebugInput() const { return m_debugInput; }
    void setDebugInput(bool on);
    bool RedirectEnabled() const { return m_redirectEnabled; }
    void setRedirectEnabled(bool on);
    bool EchoSetting() const { return m_echoSetting; }
    // The switch itself, for the properties dialog that applies and stores it.
    bool& echoSettingRef() { return m_echoSetting; }

    // The shutdown wait (ShutdownDrain.h) while the port is open: serves events until the output
    // has drained or the operator gives it up, then closes the port. False, and the station runs
    // on, when the operator chose Abort or a wait already runs (a second close request).
    bool shutdown();
    bool shuttingDown() const { return m_shuttingDown; }
    // The station ends: a held line goes out, the clock stops and no event of the port is handled
    // any more. endNow() also closes the port, discarding unsent output (a signal ends the program
    // with the port still open).
    void end();
    void endNow();
    bool ending() const { return m_ending; }

    // StatusPanels: the texts the panels show, each change signalled.
    void setPanelText(const QString& key, const QString& text) override;
    QString panelText(const QString& key) const override;

    MSComm MSComm1;
    SettingsStore store;
    RdctSocket rdctSocket;
    QTimer Timer1;
    TerminalView* const txtTerm;
    ReceiveState receiveState;
    QDateTime ConnectStart;
    // Waits for a device that went away to come back, and reopens the port then.
    PortReconnect portReconnect{[this] { return reopenPort(); }};

signals:
    void panelTextChanged(const QString& key, const QString& text);
    // The port was shown open or closed: the check mark of "Port &Open".
    void portShown(bool open);
    void debugInputChanged(bool on);
    void redirectEnabledChanged(bool on);

private:
    void showOpenPort();
    void showClosedPort();
    bool reopenPort();
    void receivePiece(const QString& piece);
    SendOutcome write(const QString& frame);

    OperatorPrompts& m_prompts;
    const Clock& m_clock;
    ReceiveContext m_receiveContext;
    std::unique_ptr<OneShotTimer> m_heldLineTimer;
    QHash<QString, QString> m_panels;

    bool m_debugInput = false;
    bool m_redirectEnabled = false;
    bool m_echoSetting = false;
    bool m_deviceWaitShown = false;
    bool m_shuttingDown = false;
    bool m_ending = false;
};
