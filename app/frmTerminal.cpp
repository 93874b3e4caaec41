#include "app/frmTerminal.h"

#include "app/ConnectClock.h"
#include "serial/Dispatch.h"
#include "serial/LineSettings.h"
#include "config/PortSettings.h"
#include "app/QtPrompts.h"
#include "app/ShutdownDrain.h"
#include "app/TerminationSignals.h"
#include "ui/Twips.h"
#include "app/VehicleCommands.h"
#include "ui/WindowCentring.h"
#include "config/frmProperties.h"
#include "redirect/frmRdctSock.h"

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QEventLoop>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QStatusBar>

namespace {

const QString kSettingsLabel = QStringLiteral("Settings: ");
const QString kStatusLabel = QStringLiteral("Status: ");

// One round of the shutdown wait: serves every waiting event, sleeping until the next one or a
// short tick, so the window stays usable and no core spins while output drains.
void serveEventsBriefly()
{
    QEventLoop pause;
    QTimer::singleShot(20, &pause, &QEventLoop::quit);
    pause.exec();
}

} // namespace

frmTerminal::frmTerminal(Hooks hooks, QWidget* parent)
    : QMainWindow(parent), m_prompts(hooks.prompts), m_clock(hooks.clock),
      m_endProgram(std::move(hooks.endProgram)), m_exitProcess(std::move(hooks.exitProcess))
{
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

    buildMenus();
    buildStatusBar();

    resize(TwipsToPixels(7152, logicalDpiX()),
           menuBar()->sizeHint().height() + TwipsToPixels(4944, logicalDpiY()));

    Timer1.setInterval(1000);
    connect(&Timer1, &QTimer::timeout, this, &frmTerminal::Timer1_Timer);

    MSComm1.setDeviceResolver([this](int port) { return store.devicePathFor(port); });
    connect(&MSComm1, &MSComm::OnComm, this, &frmTerminal::MSComm1_OnComm);
    connect(&MSComm1, &MSComm::portClosed, this, &frmTerminal::releaseHeldLine);
    m_heldLineTimer = m_clock->makeTimer([this] { releaseHeldLine(); });

    m_receiveContext.debugInput = [this] { return m_debugInput; };
    m_receiveContext.redirectEnabled = [this] { return RedirectEnabled(); };
    // A datagram that cannot be sent is lost without notice.
    m_receiveContext.sendDatagram = [this](const QString& line) {
        (void)rdctSocket.SendData(line);
    };
    m_receiveContext.clock = m_clock;
    m_receiveContext.panels = this; // a record that cannot be written shows in "Status"
}

frmTerminal::frmTerminal(QWidget* parent) : frmTerminal(Hooks{}, parent) {}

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

    auto panel = [this, sbrStatus](const QString& key, const QString& text, const QString& tip,
                                   int minTwips, int stretch) {
        auto* label = new QLabel(text, sbrStatus);
        label->setObjectName(key);
        label->setToolTip(tip);
        label->setFrameShape(QFrame::StyledPanel);
        label->setFrameShadow(QFrame::Sunken);
        label->setTextFormat(Qt::PlainText);
        label->setMinimumWidth(TwipsToPixels(minTwips, logicalDpiX()));
        sbrStatus->addWidget(label, stretch);
        return label;
    };
    // "Status" and "ConnectTime" grow to fit their texts; "Settings" takes what they leave, down to
    // nothing.
    m_panelStatus = panel(kPanelStatus, QStringLiteral("Status:"),
                          QStringLiteral("Communications Port Status"), 1440, 0);
    m_panelSettings = panel(kPanelSettings, QStringLiteral("Settings:"),
                            QStringLiteral("Communications Port Settings"), 0, 1);
    m_panelSettings->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    m_panelConnectTime =
        panel(kPanelConnectTime, QString(), QStringLiteral("Connect Time"), 705, 0);
}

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

bool frmTerminal::RedirectEnabled() const
{
    return mniEnable->isChecked();
}

void frmTerminal::Form_Load()
{
    LastError lastError;

    // Failures of these first steps stay in lastError, where the stored settings' tests see them.
    lastError.keep(txtTerm->setSelStart(0));
    lastError.keep(txtTerm->setSelLength(txtTerm->length()));
    txtTerm->setSelText(QString());

    terminalScreen->setTextColour(QColor(0, 0, 255));

    QCoreApplication::setApplicationName(kAppTitle);
    setWindowTitle(kAppTitle);

    CentreOnScreen(*this);

    if (!ApplyStoredPortSettings(store, MSComm1, m_echoSetting, lastError, *m_prompts))
        return;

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

void frmTerminal::mnuOpen_Click()
{
    // The operator (or a command) acts on the port: a wait for the device ends here.
    endDeviceWait();
    LastError lastError;
    lastError.keep(MSComm1.setPortOpen(!MSComm1.PortOpen()));
    if (lastError.isSet())
        m_prompts->warn(lastError.description());

    if (MSComm1.PortOpen())
        showOpenPort();
    else
        showClosedPort();
}

void frmTerminal::showOpenPort()
{
    mnuOpen->setChecked(true);
    mnuDial->setEnabled(true);
    setPanelText(kPanelSettings, kSettingsLabel + MSComm1.Settings());
    StartConnectClock();
}

void frmTerminal::showClosedPort()
{
    mnuOpen->setChecked(false);
    mnuDial->setEnabled(true);
    setPanelText(kPanelSettings, kSettingsLabel);
    StopConnectClock();
}

void frmTerminal::endDeviceWait()
{
    if (!portReconnect.waiting())
        return;
    portReconnect.stop();
    // The panel no longer claims a wait that is over; what happened to the device stays shown.
    if (panelText(kPanelStatus) == kStatusLabel + kDeviceWaitText)
        setPanelText(kPanelStatus, kStatusLabel + QStringLiteral("Port device disconnected"));
}

bool frmTerminal::reopenPort()
{
    if (m_ending)
        return true;
    if (MSComm1.setPortOpen(true))
        return false;
    showOpenPort();
    setPanelText(kPanelStatus, kStatusLabel + QStringLiteral("Port reopened"));
    return true;
}

void frmTerminal::StartConnectClock()
{
    ConnectStart = m_clock->localNow();
    Timer1.start();
}

void frmTerminal::StopConnectClock()
{
    Timer1.stop();
    setPanelText(kPanelConnectTime, QString());
}

void frmTerminal::Timer1_Timer()
{
    setPanelText(kPanelConnectTime, ConnectClockText(ConnectStart, m_clock->localNow()));
}

void frmTerminal::mnuDebugToggle_Click()
{
    m_debugInput = !m_debugInput;
    mnuDebugToggle->setChecked(m_debugInput);
}

void frmTerminal::mniEnable_Click()
{
    mniEnable->setChecked(!mniEnable->isChecked());
}

void frmTerminal::mnuDial_Click()
{
    if (const std::optional<QString> frame = AskPollFrame(*m_prompts, LastVehicle))
        sendCommand(*frame);
}

void frmTerminal::mnuMsg_Click()
{
    if (const std::optional<QString> frame = AskMessageFrame(*m_prompts, LastVehicle, LastMessage))
        sendCommand(*frame);
}

void frmTerminal::sendCommand(const QString& frame)
{
    // A closed port is opened first, as the toggle opens it; if it stays closed, nothing is sent.
    if (!MSComm1.PortOpen()) {
        mnuOpen_Click();
        if (!MSComm1.PortOpen())
            return;
    }
    LastError lastError;
    lastError.keep(MSComm1.Output(frame));
    StartConnectClock();
}

void frmTerminal::mnuProperties_Click()
{
    frmProperties dialog({MSComm1, m_echoSetting, store, *m_prompts,
                          [this](bool open) { mnuOpen->setChecked(open); },
                          [this] { endDeviceWait(); }},
                         this);
    dialog.Form_Load();
    dialog.exec();
}

void frmTerminal::mniUDPSetting_Click()
{
    frmRdctSock dialog(rdctSocket, *m_prompts, this); // fills its fields as it opens
    dialog.exec();
}

void frmTerminal::MSComm1_OnComm()
{
    if (m_ending)
        return;
    // The device went away and the component has closed the port: the window shows the port
    // closed, so that a "Port Open" meanwhile is read as opening it again, and waits for the
    // device to come back.
    bool waits = true;
    const bool disconnected = MSComm1.CommEvent() == CommEventCode::Disconnected;
    if (disconnected) {
        showClosedPort();
        waits = portReconnect.start(MSComm1.devicePath(MSComm1.CommPort()));
    }
    DispatchCommEvent(MSComm1, *this, *m_prompts,
                      [this](const QString& piece) { receivePiece(piece); });
    // A pseudo-terminal does not come back: there is nothing to wait for.
    if (disconnected && !waits)
        setPanelText(kPanelStatus, kStatusLabel + QStringLiteral("Port device disconnected"));
}

void frmTerminal::receivePiece(const QString& piece)
{
    ShowReceivedText(*txtTerm, piece, receiveState, m_receiveContext);
    if (!receiveState.holdsLine()) {
        m_heldLineTimer->stop();
        return;
    }
    const LineSettings line = ParseLineSettings(MSComm1.Settings()).valueOr(LineSettings{});
    m_heldLineTimer->start(HeldLineQuietMs(CharacterTimeMs(line)));
}

void frmTerminal::releaseHeldLine()
{
    if (receiveState.holdsLine())
        receivePiece(QString());
}

bool frmTerminal::Form_Unload()
{
    // A second close request while the first one waits is refused; the first goes on.
    if (m_unloading)
        return false;
    endDeviceWait();

    if (MSComm1.PortOpen()) {
        m_unloading = true;
        const DrainEnd end = DrainOutput(
            {[this] { return MSComm1.OutBufferCount(); }, serveEventsBriefly, *m_clock, *m_prompts});
        if (end == DrainEnd::Aborted) {
            m_unloading = false;
            return false;
        }
        MSComm1.setPortOpen(false);
        m_unloading = false;
    }
    endProgram();
    return true;
}

void frmTerminal::endProgram()
{
    releaseHeldLine();
    m_ending = true;
    Timer1.stop();
    disconnect(&MSComm1, nullptr, this, nullptr);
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
    releaseHeldLine();
    m_ending = true;
    Timer1.stop();
    // Closing discards the unsent output and puts the device's own settings back.
    MSComm1.setPortOpen(false);
    if (m_exitProcess)
        m_exitProcess();
    else
        ExitProcessNow();
}

void frmTerminal::closeEvent(QCloseEvent* event)
{
    if (m_ending || Form_Unload())
        event->accept();
    else
        event->ignore();
}
