#include "app/Station.h"

#include "app/ConnectClock.h"
#include "config/PortSettings.h"
#include "serial/Dispatch.h"
#include "serial/LineSettings.h"

#include <QEventLoop>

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

QString Station::outcomeText(SendOutcome outcome)
{
    switch (outcome) {
    case SendOutcome::Sent:
        return QStringLiteral("sent");
    case SendOutcome::PortClosed:
        return QStringLiteral("port closed");
    case SendOutcome::PortBusy:
        return QStringLiteral("port busy");
    case SendOutcome::ShuttingDown:
        return QStringLiteral("shutting down");
    }
    return {};
}

Station::Station(Parts parts, QObject* parent)
    : QObject(parent), txtTerm(&parts.terminal), m_prompts(parts.prompts), m_clock(parts.clock)
{
    // The panels' texts before anything has written them.
    m_panels.insert(kPanelStatus, QStringLiteral("Status:"));
    m_panels.insert(kPanelSettings, QStringLiteral("Settings:"));
    m_panels.insert(kPanelConnectTime, QString());

    Timer1.setInterval(1000);
    connect(&Timer1, &QTimer::timeout, this, &Station::Timer1_Timer);

    MSComm1.setDeviceResolver([this](int port) { return store.devicePathFor(port); });
    connect(&MSComm1, &MSComm::OnComm, this, &Station::MSComm1_OnComm);
    connect(&MSComm1, &MSComm::portClosed, this, &Station::releaseHeldLine);
    m_heldLineTimer = m_clock.makeTimer([this] { releaseHeldLine(); });

    m_receiveContext.debugInput = [this] { return m_debugInput; };
    m_receiveContext.redirectEnabled = [this] { return m_redirectEnabled; };
    // A datagram that cannot be sent is lost without notice.
    m_receiveContext.sendDatagram = [this](const QString& line) {
        (void)rdctSocket.SendData(line);
    };
    m_receiveContext.clock = &m_clock;
    m_receiveContext.directory = parts.directory;
    m_receiveContext.panels = this; // a record that cannot be written shows in "Status"
}

Station::~Station() = default;

bool Station::applyStoredSettings(LastError& lastError)
{
    return ApplyStoredPortSettings(store, MSComm1, m_echoSetting, lastError, m_prompts);
}

void Station::setPanelText(const QString& key, const QString& text)
{
    // Whatever is written to "Status" now replaces the device-wait line.
    if (key == kPanelStatus)
        m_deviceWaitShown = false;
    m_panels.insert(key, text);
    emit panelTextChanged(key, text);
}

QString Station::panelText(const QString& key) const
{
    return m_panels.value(key);
}

void Station::togglePort()
{
    endDeviceWait();
    LastError lastError;
    lastError.keep(MSComm1.setPortOpen(!MSComm1.PortOpen()));
    if (lastError.isSet())
        m_prompts.warn(lastError.description());

    if (MSComm1.PortOpen())
        showOpenPort();
    else
        showClosedPort();
}

void Station::showOpenPort()
{
    emit portShown(true);
    setPanelText(kPanelSettings, kSettingsLabel + MSComm1.Settings());
    StartConnectClock();
}

void Station::showClosedPort()
{
    emit portShown(false);
    setPanelText(kPanelSettings, kSettingsLabel);
    StopConnectClock();
}

void Station::endDeviceWait()
{
    if (!portReconnect.waiting())
        return;
    portReconnect.stop();
    if (m_deviceWaitShown)
        setPanelText(kPanelStatus, kStatusLabel + QStringLiteral("Port device disconnected"));
}

bool Station::reopenPort()
{
    if (m_ending)
        return true;
    if (MSComm1.setPortOpen(true))
        return false;
    showOpenPort();
    setPanelText(kPanelStatus, kStatusLabel + QStringLiteral("Port reopened"));
    return true;
}

void Station::StartConnectClock()
{
    ConnectStart = m_clock.localNow();
    Timer1.start();
}

void Station::StopConnectClock()
{
    Timer1.stop();
    setPanelText(kPanelConnectTime, QString());
}

void Station::Timer1_Timer()
{
    setPanelText(kPanelConnectTime, ConnectClockText(ConnectStart, m_clock.localNow()));
}

void Station::setDebugInput(bool on)
{
    m_debugInput = on;
    emit debugInputChanged(on);
}

void Station::setRedirectEnabled(bool on)
{
    m_redirectEnabled = on;
    emit redirectEnabledChanged(on);
}

Station::SendOutcome Station::send(const QString& frame, Origin origin)
{
    if (origin == Origin::Operator) {
        // A closed port is opened first, as the toggle opens it; if it stays closed, nothing is
        // sent.
        if (!MSComm1.PortOpen()) {
            togglePort();
            if (!MSComm1.PortOpen())
                return SendOutcome::PortClosed;
        }
        return write(frame);
    }
    if (m_shuttingDown || m_ending)
        return SendOutcome::ShuttingDown;
    if (!MSComm1.PortOpen())
        return SendOutcome::PortClosed;
    // One byte a character (Latin-1). A frame that would leave more than the transmit buffer holds
    // would raise the transmit-full event, whose beep and prompt are the operator's.
    if (qint64(MSComm1.OutBufferCount()) + frame.size() > MSComm::kTransmitBufferSize)
        return SendOutcome::PortBusy;
    return write(frame);
}

Station::SendOutcome Station::write(const QString& frame)
{
    LastError lastError;
    lastError.keep(MSComm1.Output(frame));
    StartConnectClock();
    return lastError.isSet() ? SendOutcome::PortClosed : SendOutcome::Sent;
}

void Station::MSComm1_OnComm()
{
    if (m_ending)
        return;
    // The device went away and the component has closed the port: the station shows the port
    // closed, so that a "Port Open" meanwhile is read as opening it again, and waits for the
    // device to come back.
    bool waits = true;
    const bool disconnected = MSComm1.CommEvent() == CommEventCode::Disconnected;
    if (disconnected) {
        showClosedPort();
        waits = portReconnect.start(MSComm1.devicePath(MSComm1.CommPort()));
    }
    DispatchCommEvent(MSComm1, *this, m_prompts,
                      [this](const QString& piece) { receivePiece(piece); });
    if (disconnected) {
        if (waits) {
            // The dispatch has just written the device-wait line (a status text raises no
            // prompt, so nothing ran in between).
            m_deviceWaitShown = true;
        } else {
            // A pseudo-terminal does not come back: there is nothing to wait for.
            setPanelText(kPanelStatus, kStatusLabel + QStringLiteral("Port device disconnected"));
        }
    }
}

void Station::receivePiece(const QString& piece)
{
    ShowReceivedText(*txtTerm, piece, receiveState, m_receiveContext);
    if (!receiveState.holdsLine()) {
        m_heldLineTimer->stop();
        return;
    }
    const LineSettings line = ParseLineSettings(MSComm1.Settings()).valueOr(LineSettings{});
    m_heldLineTimer->start(HeldLineQuietMs(CharacterTimeMs(line)));
}

void Station::releaseHeldLine()
{
    if (receiveState.holdsLine())
        receivePiece(QString());
}

bool Station::shutdown()
{
    // A second close request while the first one waits is refused; the first goes on.
    if (m_shuttingDown)
        return false;
    endDeviceWait();
    if (!MSComm1.PortOpen())
        return true;
    m_shuttingDown = true;
    const DrainEnd drained = DrainOutput(
        {[this] { return MSComm1.OutBufferCount(); }, serveEventsBriefly, m_clock, m_prompts});
    if (drained != DrainEnd::Aborted)
        MSComm1.setPortOpen(false);
    m_shuttingDown = false;
    return drained != DrainEnd::Aborted;
}

void Station::end()
{
    releaseHeldLine();
    m_ending = true;
    Timer1.stop();
    disconnect(&MSComm1, nullptr, this, nullptr);
}

void Station::endNow()
{
    releaseHeldLine();
    m_ending = true;
    Timer1.stop();
    // Closing discards the unsent output and puts the device's own settings back.
    MSComm1.setPortOpen(false);
}
