/*
 * Builds the main window around a Station and keeps the two in step. Menu actions go to the
 * station as calls, and its changes come back as signals that set the labels and check marks, so
 * the state is held by the station and not by the widgets. Form_Load has to follow construction:
 * it clears the terminal, starts the fleet link, applies the stored settings and opens the port.
 * Closing the window asks the station to shut down and can be refused, while EndOnSignal ends the
 * process without asking.
 */
#include "app/frmTerminal.h"

#include "app/PortCommandTarget.h"
#include "link/FleetLink.h"
#include "app/QtPrompts.h"
#include "app/TerminationSignals.h"
#include "app/VehicleCommands.h"
#include "config/frmProperties.h"
#include "redirect/frmRdctSock.h"
#include "ui/Twips.h"
#include "ui/WindowCentring.h"

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QStatusBar>

#include <cstdio>

// The order of the steps matters: the station needs the terminal, the prompts and the clock, the
// status bar reads its first texts from the station, and the connections at the end need the menu
// actions to exist.
frmTerminal::frmTerminal(Hooks hooks, QWidget* parent)
    : QMainWindow(parent), m_prompts(hooks.prompts), m_clock(hooks.clock),
      m_endProgram(std::move(hooks.endProgram)), m_exitProcess(std::move(hooks.exitProcess)),
      m_fleetTiming(hooks.fleetTiming), m_fleetLog(std::move(hooks.fleetLog))
{
    // m_prompts is the pointer used everywhere; m_realPrompts only owns the boxes made here and
    // stays null when a hook supplies the prompts.
    if (!m_prompts) {
        m_realPrompts = std::make_unique<QtPrompts>(this);
        m_prompts = m_realPrompts.get();
    }
    if (!m_clock)
        m_clock = &m_systemClock;

    setWindowTitle(kAppTitle);
    setWindowIcon(QIcon(QStringLiteral(":/icons/ombrel.png")));

    auto* client = new QWidget(this);
    setCentralWidget(client);
    txtTerm = new TerminalBuffer(this);
    terminalScreen = new TerminalScreen(*txtTerm, client);
    terminalScreen->setObjectName(QStringLiteral("txtTerm"));
    terminalScreen->setGeometry(TwipsRect(*this, 120, 0, 6972, 4656));

    m_station = std::make_unique<Station>(Station::Parts{*txtTerm, *m_prompts, *m_clock});

    buildMenus();
    buildStatusBar();

    resize(TwipsToPixels(7152, logicalDpiX()),
           menuBar()->sizeHint().height() + TwipsToPixels(4944, logicalDpiY()));

    // The window draws what the station shows.
    connect(m_station.get(), &Station::panelTextChanged, this, &frmTerminal::setPanelText);
    connect(m_station.get(), &Station::portShown, this, &frmTerminal::showPort);
    // setChecked() does not emit triggered(), so a mark set by the station does not run the menu
    // handler again.
    connect(m_station.get(), &Station::debugInputChanged, mnuDebugToggle, &QAction::setChecked);
    connect(m_station.get(), &Station::redirectEnabledChanged, mniEnable, &QAction::setChecked);
}

frmTerminal::frmTerminal(QWidget* parent) : frmTerminal(Hooks{}, parent) {}

// Defined here because the header only forward-declares the types behind some of the unique_ptr
// members, and deleting them needs the full types. Members go in reverse order of declaration: the
// fleet link, then its command target, then the station.
frmTerminal::~frmTerminal() = default;

void frmTerminal::buildMenus()
{
    // Check marks are set by the handlers alone: an item chosen by the operator runs its handler,
    // which decides the mark, exactly as when the handler is called from code.
    auto item = [this](QMenu* menu, const QString& caption, const QString& name, bool checkable,
                       void (frmTerminal::*handler)()) {
        QAction* action = menu->addAction(caption);
        action->setObjectName(name);
        action->setCheckable(checkable);
        // Example: the operator picks an unchecked item, Qt checks it, this unchecks it again, and
        // the handler then switches the station. If the station does not change, the mark is still
        // the right one.
        connect(action, &QAction::triggered, this, [this, action, checkable, handler] {
            if (checkable)
                action->setChecked(!action->isChecked()); // undo Qt's own toggle
            (this->*handler)();
        });
        return action;
    };

    mnuPort = menuBar()->addMenu(QStringLiteral("&CommPort"));
    mnuPort->setObjectName(QStringLiteral("mnuPort"));
    mnuOpen = item(mnuPort, QStringLiteral("Port &Open"), QStringLiteral("mnuOpen"), true,
                   &frmTerminal::mnuOpen_Click);
    mnuPort->addSeparator()->setObjectName(QStringLiteral("MBar1"));
    mnuProperties = item(mnuPort, QStringLiteral("Properties..."), QStringLiteral("mnuProperties"),
                         false, &frmTerminal::mnuProperties_Click);

    mnuCall = menuBar()->addMenu(QStringLiteral("&Vehicle Ops"));
    mnuCall->setObjectName(QStringLiteral("mnuCall"));
    mnuDial = item(mnuCall, QStringLiteral("&Poll Vehicle"), QStringLiteral("mnuDial"), false,
                   &frmTerminal::mnuDial_Click);
    mnuMsg = item(mnuCall, QStringLiteral("&Send Message"), QStringLiteral("mnuMsg"), false,
                  &frmTerminal::mnuMsg_Click);

    mnuDebug = menuBar()->addMenu(QStringLiteral("&Dbug"));
    mnuDebug->setObjectName(QStringLiteral("mnuDebug"));
    mnuDebugToggle =
        item(mnuDebug, QStringLiteral("Debug RS232 Input"), QStringLiteral("mnuDebugToggle"), true,
             &frmTerminal::mnuDebugToggle_Click);

    mnuRedirect = menuBar()->addMenu(QStringLiteral("&Redirect"));
    mnuRedirect->setObjectName(QStringLiteral("mnuRedirect"));
    mniEnable = item(mnuRedirect, QStringLiteral("&Enable"), QStringLiteral("mniEnable"), true,
                     &frmTerminal::mniEnable_Click);
    mniUDPSetting = item(mnuRedirect, QStringLiteral("&UDP Setting..."),
                         QStringLiteral("mniUDPSetting"), false, &frmTerminal::mniUDPSetting_Click);
}

void frmTerminal::buildStatusBar()
{
    QStatusBar* sbrStatus = statusBar();
    sbrStatus->setObjectName(QStringLiteral("sbrStatus"));
    sbrStatus->setFixedHeight(TwipsToPixels(312, logicalDpiY()));

    auto panel = [this, sbrStatus](const QString& key, const QString& tip, int minTwips,
                                   int stretch) {
        // The key serves as the object name too, so a label can be found by the same key as the
        // station's text.
        auto* label = new QLabel(m_station->panelText(key), sbrStatus);
        label->setObjectName(key);
        label->setToolTip(tip);
        label->setFrameShape(QFrame::StyledPanel);
        label->setFrameShadow(QFrame::Sunken);
        // Texts can hold error descriptions; plain text keeps Qt from reading markup into them.
        label->setTextFormat(Qt::PlainText);
        label->setMinimumWidth(TwipsToPixels(minTwips, logicalDpiX()));
        sbrStatus->addWidget(label, stretch);
        return label;
    };
    // Each panel starts with the station's text for it ("Status:", "Settings:", nothing).
    // "Status" and "ConnectTime" grow to fit their texts; "Settings" takes what they leave, down to
    // nothing.
    m_panelStatus = panel(kPanelStatus, QStringLiteral("Communications Port Status"), 1440, 0);
    m_panelSettings = panel(kPanelSettings, QStringLiteral("Communications Port Settings"), 0, 1);
    // With Ignored the label's text width does not count, so a long settings text is cut off
    // instead of widening the window.
    m_panelSettings->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    m_panelConnectTime = panel(kPanelConnectTime, QStringLiteral("Connect Time"), 705, 0);
}

// Null for an unknown key. setPanelText then does nothing and panelText returns an empty string.
QLabel* frmTerminal::statusPanel(const QString& key) const
{
    if (key == kPanelStatus)
        return m_panelStatus;
    if (key == kPanelSettings)
        return m_panelSettings;
    if (key == kPanelConnectTime)
        return m_panelConnectTime;
    return nullptr;
}

// Changes the label only. Code in this window that has a state to report calls the station's
// setPanelText instead, so that the station knows the text too.
void frmTerminal::setPanelText(const QString& key, const QString& text)
{
    if (QLabel* label = statusPanel(key))
        label->setText(text);
}

QString frmTerminal::panelText(const QString& key) const
{
    const QLabel* label = statusPanel(key);
    return label ? label->text() : QString();
}

void frmTerminal::Form_Load()
{
    LastError lastError;

    // Failures of these first steps stay in lastError, where the stored settings' tests see them.
    TerminalView& terminal = *m_station->txtTerm;
    // Selecting from 0 over the full length and replacing the selection with nothing empties the
    // terminal.
    lastError.keep(terminal.setSelStart(0));
    lastError.keep(terminal.setSelLength(terminal.length()));
    terminal.setSelText(QString());

    terminalScreen->setTextColour(QColor(0, 0, 255));

    QCoreApplication::setApplicationName(kAppTitle);
    setWindowTitle(kAppTitle);

    CentreOnScreen(*this);

    // Comes before the stored settings, so the link is started even when they fail and the
    // function returns early.
    startFleetLink();

    // On false the port is not opened here. The station may also be ending by now, which main()
    // checks before it shows the window.
    if (!m_station->applyStoredSettings(lastError))
        return;

    // This is the menu's toggle, so it opens the port on the condition that it is still closed at
    // this point.
    mnuOpen_Click();
}

void frmTerminal::Form_Resize()
{
    // The layout is fixed: the terminal keeps its place and size, the status bar follows the
    // bottom edge by itself.
}

void frmTerminal::resizeEvent(QResizeEvent* event)
{
    QMainWindow::resizeEvent(event);
    Form_Resize();
}

// Does not touch the check mark: the station reports the outcome through portShown, and showPort
// sets the mark from that.
void frmTerminal::mnuOpen_Click()
{
    m_station->togglePort();
}

void frmTerminal::showPort(bool open)
{
    mnuOpen->setChecked(open);
    // Polling stays available with the port shut, since sending opens a closed port first.
    mnuDial->setEnabled(true);
}

// Reads the switch from the station, not from the check mark; the mark follows through
// debugInputChanged.
void frmTerminal::mnuDebugToggle_Click()
{
    m_station->setDebugInput(!m_station->DebugInput());
}

// Works like mnuDebugToggle_Click, with the mark following through redirectEnabledChanged.
void frmTerminal::mniEnable_Click()
{
    m_station->setRedirectEnabled(!m_station->RedirectEnabled());
}

// LastVehicle is shared with mnuMsg_Click, so a vehicle just polled is offered as the default for
// the next message, and the other way round.
void frmTerminal::mnuDial_Click()
{
    if (const std::optional<QString> frame = AskPollFrame(*m_prompts, LastVehicle))
        m_station->send(*frame, Station::Origin::Operator);
}

void frmTerminal::mnuMsg_Click()
{
    if (const std::optional<QString> frame = AskMessageFrame(*m_prompts, LastVehicle, LastMessage))
        m_station->send(*frame, Station::Origin::Operator);
}

void frmTerminal::mnuProperties_Click()
{
    Station& station = *m_station;
    // The dialog works on the station's own port, echo setting and store. Its two callbacks let it
    // correct the "Port Open" mark and end a running device wait without knowing this window.
    frmProperties dialog({station.MSComm1, station.echoSettingRef(), station.store, *m_prompts,
                          [this](bool open) { mnuOpen->setChecked(open); },
                          [&station] { station.endDeviceWait(); }},
                         this);
    // Has to run before exec(), which does not return until the dialog is closed.
    dialog.Form_Load();
    dialog.exec();
}

void frmTerminal::mniUDPSetting_Click()
{
    frmRdctSock dialog(m_station->rdctSocket, *m_prompts, this); // fills its fields as it opens
    dialog.exec();
}

// When shutdown() refuses, nothing has been ended here and the window stays open; closeEvent
// passes the refusal on to Qt.
bool frmTerminal::Form_Unload()
{
    if (!m_station->shutdown())
        return false;
    endProgram();
    return true;
}

// The station is ended before the hook or quit() runs, so that it is already finished when the
// event loop stops.
void frmTerminal::endProgram()
{
    m_station->end();
    if (m_endProgram)
        m_endProgram();
    else
        QCoreApplication::quit();
}

void frmTerminal::EndOnSignal()
{
    // No shutdown wait and no question: whoever sent the signal wants the station gone now. The
    // process ends from inside the loop that delivered the signal, so a handler waiting in a
    // message box never resumes.
    m_station->endNow();
    // A hook may return to the caller, but ExitProcessNow() does not, so a step added after this
    // would not run in the real program.
    if (m_exitProcess)
        m_exitProcess();
    else
        ExitProcessNow();
}

void frmTerminal::closeEvent(QCloseEvent* event)
{
    // ending() is tested first: a close that arrives while the station is already ending is
    // accepted without a second shutdown.
    if (m_station->ending() || Form_Unload())
        event->accept();
    else
        event->ignore();
}

// The fleet link. Without a [Fleet] section nothing here runs. A section that does not hold up
// leaves the station as it is, with one line on standard error and in the "Status" panel.
void frmTerminal::startFleetLink()
{
    // Two levels of answer: an empty optional means there is no section, and a Result holding a
    // failure means there is one that cannot be used.
    const std::optional<Result<FleetLinkSettings>> settings =
        ReadFleetLinkSettings(m_station->store);
    if (!settings)
        return;
    if (!*settings) {
        const QString text =
            QStringLiteral("fleet link not started: %1").arg(settings->failure().description);
        if (m_fleetLog)
            m_fleetLog(text);
        else
            std::fprintf(stderr, "ombrel: %s\n", qPrintable(text));
        m_station->setPanelText(kPanelStatus, QStringLiteral("Status: ") + text);
        return;
    }
    // Created before the link, which is handed a reference to it, and declared before it in the
    // class so that it also outlives it.
    m_fleetTarget = std::make_unique<PortCommandTarget>(*m_station);
    StationReach reach;
    // Evaluated at each call, so the answer follows the redirect switch: no port while redirection
    // is off, otherwise the socket's current local port.
    reach.udpPort = [this]() -> std::optional<quint16> {
        return m_station->RedirectEnabled() ? m_station->rdctSocket.LocalPort() : std::nullopt;
    };
    reach.folder = [] { return QDir::currentPath(); };
    m_fleetLink = std::make_unique<FleetLink>(settings->value(), *m_fleetTarget, std::move(reach),
                                              m_fleetTiming.value_or(LinkTiming{}));
    // The log and both connections are in place before start(), so that nothing reported early on
    // is missed.
    if (m_fleetLog)
        m_fleetLink->setLog(m_fleetLog);
    connect(m_fleetLink.get(), &FleetLink::up, this,
            [this] { showFleetLinkStatus(QStringLiteral("fleet link up")); });
    connect(m_fleetLink.get(), &FleetLink::lost, this,
            [this] { showFleetLinkStatus(QStringLiteral("fleet link lost")); });
    m_fleetLink->start();
}

// A text that arrives during the device wait is dropped, not kept for later, so the panel may not
// show the link's latest state once the wait is over.
void frmTerminal::showFleetLinkStatus(const QString& text)
{
    // The device-wait line stays while the wait runs: it tells the operator why the port is shut.
    if (m_station->portReconnect.waiting())
        return;
    m_station->setPanelText(kPanelStatus, QStringLiteral("Status: ") + text);
}
