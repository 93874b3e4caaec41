#include "serial/MSComm.h"

#include "serial/LineSettings.h"
#include "serial/SettingsReadBack.h"
#include "serial/Termios2.h"
#include "serial/TermiosConfig.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

QString systemText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

QString userName()
{
    if (const passwd* pw = getpwuid(getuid()))
        return QString::fromLocal8Bit(pw->pw_name);
    return QStringLiteral("<user>");
}

Failure openFailure(int error, const QString& path, int port)
{
    const QString head =
        QStringLiteral("Cannot open the serial port %1 (port %2): ").arg(path).arg(port);
    switch (error) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
        return {ErrorCode::DeviceNotAvailable,
                head + QStringLiteral("no such device. Check that the serial adapter is plugged "
                                      "in and that port %1 is the port the radio modem is on.")
                           .arg(port)};
    case EACCES:
    case EPERM:
        return {ErrorCode::DeviceNotAvailable,
                head + QStringLiteral("permission denied. Serial ports belong to the dialout "
                                      "group: ask the administrator to add your user to it "
                                      "(sudo usermod -aG dialout %1), then log out and log in "
                                      "again, since a new group takes effect only at a new login.")
                           .arg(userName())};
    case EBUSY:
        return {ErrorCode::DeviceNotAvailable,
                head + QStringLiteral("it is in use by another program. Close the other program "
                                      "(a terminal or modem tool) and try again.")};
    case ENOTTY:
        return {ErrorCode::PortOpenFailed,
                head + QStringLiteral("%1 is not a serial port. Check which device port %2 is "
                                      "mapped to.")
                           .arg(path)
                           .arg(port)};
    case EIO:
        return {ErrorCode::PortOpenFailed,
                head + QStringLiteral("the device does not respond (input/output error). Check "
                                      "the serial adapter and its cable.")};
    default:
        return {ErrorCode::PortOpenFailed, head + systemText(error) + QLatin1Char('.')};
    }
}

} // namespace

struct MSComm::Impl
{
    explicit Impl(MSComm* owner) : q(owner) {}

    MSComm* q;
    DeviceResolver resolver;
    std::shared_ptr<LineProbe> probe = MakeIoctlLineProbe();

    qint16 port = 1;
    LineSettings settings;
    qint32 handshaking = 0;
    qint16 event = 0;

    int fd = -1;
    QString path;
    DeviceKind kind = DeviceKind::SerialPort;
    // Counts opens, so that code which raised an event can tell whether a handler closed the port
    // (and maybe opened it again) meanwhile.
    quint64 session = 0;
    termios original{};
    HeldDeviceSpeeds originalSpeeds;
    QPointer<QSocketNotifier> readNotifier;
    QPointer<QSocketNotifier> writeNotifier;
    QTimer linePoll;
    // Runs while the read notifier rests after a read that found nothing more waiting.
    QTimer readRest;
    // When a read last filled the receive buffer; invalid: not since the port opened.
    QElapsedTimer lastFull;
    std::shared_ptr<LineProbe> activeProbe;

    QByteArray rx;
    bool parityMarked = false;
    ParityMarkDecoder decoder;

    QByteArray tx;
    qsizetype txSent = 0; // bytes at the front of tx already taken by the driver

    bool linesAbsent = false;
    bool countersAbsent = false;
    int lastLines = 0;
    LineCounters lastCounters;

    bool isOpen() const { return fd >= 0; }
    qsizetype txPending() const { return tx.size() - txSent; }

    void raise(qint16 code)
    {
        event = code;
        emit q->OnComm();
    }

    MaybeFailure applyToDevice(const LineSettings& line, qint32 code);
    MaybeFailure open();
    void close();
    void hangUp();
    void hangUpLater();
    void onReadable();
    void armReading();
    void endRest();
    void writeOut();
    void pollLines();
};

MaybeFailure MSComm::Impl::applyToDevice(const LineSettings& line, qint32 code)
{
    termios current{};
    if (tcgetattr(fd, &current) != 0)
        return fail(ErrorCode::PortOpenFailed,
                    QStringLiteral("Cannot read the settings of the serial port %1: %2.")
                        .arg(path, systemText(errno)));
    const Result<TermiosPlan> plan = TermiosFor(line, code, current);
    if (!plan)
        return plan.failure();
    HeldSettings held;
    if (tcsetattr(fd, TCSANOW, &plan.value().tio) != 0)
        held.setError = errno;
    // EINVAL may only mean that the device changed what it cannot hold; the read-back decides.
    if (plan.value().customSpeed && (held.setError == 0 || held.setError == EINVAL)) {
        if (const int error = SetDeviceCustomSpeed(fd, line.speed))
            return fail(ErrorCode::InvalidPropertyValue,
                        QStringLiteral("The serial port %1 cannot run at %2 bits per second: %3.")
                            .arg(path)
                            .arg(line.speed)
                            .arg(systemText(error)));
    }
    termios now{};
    if (tcgetattr(fd, &now) == 0)
        held.held = now;
    held.speed = DeviceSpeed(fd);
    if (MaybeFailure refused = CheckHeldSettings(path, line, code, plan.value(), kind, held))
        return refused;
    parityMarked = ((held.held ? held.held->c_iflag : plan.value().tio.c_iflag) & PARMRK) != 0;
    decoder.reset();
    return std::nullopt;
}

MaybeFailure MSComm::Impl::open()
{
    if (isOpen())
        return fail(ErrorCode::PortAlreadyOpen,
                    QStringLiteral("The serial port %1 is already open.").arg(path));
    path = resolver ? resolver(port) : DefaultDevicePath(port);
    if (MaybeFailure refused = LinuxCanUse(settings))
        return refused;

    const int handle =
        ::open(path.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (handle < 0)
        return openFailure(errno, path, port);
    // The advisory lock binds root too, whom TIOCEXCL lets in. It comes before anything touches
    // the device, so that a refused second opener leaves the first one's settings alone.
    if (flock(handle, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(handle);
        return openFailure(error == EWOULDBLOCK ? EBUSY : error, path, port);
    }
    if (tcgetattr(handle, &original) != 0) {
        const int error = errno;
        ::close(handle);
        return openFailure(error, path, port);
    }
    if (ioctl(handle, TIOCEXCL) != 0) {
        const int error = errno;
        ::close(handle);
        return openFailure(error, path, port);
    }
    originalSpeeds = DeviceHeldSpeeds(handle);
    kind = DeviceKindOf(handle);
    fd = handle;
    if (MaybeFailure refused = applyToDevice(settings, handshaking)) {
        tcsetattr(fd, TCSANOW, &original);
        RestoreDeviceSpeeds(fd, originalSpeeds);
        ioctl(fd, TIOCNXCL);
        ::close(fd);
        fd = -1;
        return refused;
    }

    ++session;
    lastFull.invalidate();
    rx.clear();
    tx.clear();
    txSent = 0;

    readNotifier = new QSocketNotifier(fd, QSocketNotifier::Read, q);
    QObject::connect(readNotifier, &QSocketNotifier::activated, q, [this] { onReadable(); });
    writeNotifier = new QSocketNotifier(fd, QSocketNotifier::Write, q);
    writeNotifier->setEnabled(false);
    QObject::connect(writeNotifier, &QSocketNotifier::activated, q, [this] { writeOut(); });

    activeProbe = probe;
    const std::optional<int> lines = activeProbe->modemLines(fd);
    linesAbsent = !lines;
    lastLines = lines.value_or(0);
    const std::optional<LineCounters> counters = activeProbe->counters(fd);
    countersAbsent = !counters;
    lastCounters = counters.value_or(LineCounters{});
    if (!linesAbsent || !countersAbsent)
        linePoll.start();
    return std::nullopt;
}

void MSComm::Impl::close()
{
    if (!isOpen())
        return;
    linePoll.stop();
    // Deleting a notifier inside its own activation is not safe; it goes when control returns.
    for (QSocketNotifier* notifier : {readNotifier.data(), writeNotifier.data()}) {
        if (notifier) {
            notifier->setEnabled(false);
            notifier->deleteLater();
        }
    }
    readNotifier.clear();
    writeNotifier.clear();
    readRest.stop();
    // Unsent output would make close() wait for the line to drain (up to 30 s on a stalled line).
    // A pseudo-terminal never waits in close(), and there a flush would throw away what was
    // already handed over but not yet delivered to the other side: the bytes of a drained
    // shutdown would be lost whenever the kernel had not passed them on yet.
    if (kind == DeviceKind::SerialPort)
        tcflush(fd, TCOFLUSH);
    tcsetattr(fd, TCSANOW, &original);
    RestoreDeviceSpeeds(fd, originalSpeeds);
    ioctl(fd, TIOCNXCL);
    ::close(fd);
    fd = -1;
    rx.clear();
    tx.clear();
    txSent = 0;
    decoder.reset();
}

void MSComm::Impl::hangUp()
{
    if (!isOpen())
        return;
    close();
    emit q->portClosed();
    raise(CommEventCode::Disconnected);
}

void MSComm::Impl::hangUpLater()
{
    const quint64 current = session;
    QTimer::singleShot(0, q, [this, current] {
        if (isOpen() && session == current)
            hangUp();
    });
}

void MSComm::Impl::onReadable()
{
    if (!isOpen())
        return;
    const quint64 current = session;
    bool received = false;
    bool hungUp = false;
    char chunk[kReceiveBufferSize];
    while (rx.size() < kReceiveBufferSize) {
        const qsizetype room = kReceiveBufferSize - rx.size();
        const ssize_t n = ::read(fd, chunk, size_t(room));
        if (n > 0) {
            if (parityMarked)
                decoder.decode(chunk, n, rx);
            else
                rx.append(chunk, n);
            received = true;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            break;
        // With VMIN = 1 on a non-blocking port, 0 means the other end hung up; EIO means the
        // device went away.
        hungUp = true;
        break;
    }
    // A full buffer waits for Input; a read that emptied the driver rests for kReadRestMs, so what
    // arrives meanwhile comes in with one read and one event. A hang-up waits for the port to close.
    // While reads still fill the buffer (a burst: more than a buffer a rest) a read that emptied
    // the driver is followed at once too, so the burst is not held back; resting then would only
    // leave the driver full while the sender waits.
    // A read that found nothing at all waits for the notifier: an idle line wakes nobody.
    if (readNotifier && !hungUp) {
        readNotifier->setEnabled(false);
        if (rx.size() >= kReceiveBufferSize)
            lastFull.start();
        else if (!received || (lastFull.isValid() && !lastFull.hasExpired(kReadRestMs)))
            readNotifier->setEnabled(true);
        else
            readRest.start();
    }
    if (received)
        raise(CommEventCode::Receive);
    if (hungUp && isOpen() && session == current)
        hangUp();
}

// The end of a rest reads at once what came meanwhile, in the same wake-up; only when nothing came
// does the notifier watch again.
void MSComm::Impl::endRest()
{
    if (isOpen() && readNotifier && rx.size() < kReceiveBufferSize)
        onReadable();
}

// The read notifier watches again unless the buffer is full (Input arms it) or a rest runs.
void MSComm::Impl::armReading()
{
    if (isOpen() && readNotifier && !readRest.isActive() && rx.size() < kReceiveBufferSize)
        readNotifier->setEnabled(true);
}

void MSComm::Impl::writeOut()
{
    if (!isOpen())
        return;
    bool failed = false;
    while (txPending() > 0) {
        const ssize_t n = ::write(fd, tx.constData() + txSent, size_t(txPending()));
        if (n > 0) {
            txSent += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            break;
        failed = true;
        break;
    }
    if (txPending() == 0) {
        tx.clear();
        txSent = 0;
    } else if (txSent > 4096 && txSent > tx.size() / 2) {
        tx.remove(0, txSent);
        txSent = 0;
    }
    if (writeNotifier)
        writeNotifier->setEnabled(txPending() > 0 && !failed);
    if (failed)
        hangUpLater();
}

void MSComm::Impl::pollLines()
{
    if (!isOpen())
        return;
    const quint64 current = session;
    bool cts = false, dsr = false, cd = false, ring = false;
    QList<qint16> errors;
    if (!linesAbsent) {
        if (const std::optional<int> lines = activeProbe->modemLines(fd)) {
            const int changed = *lines ^ lastLines;
            cts = changed & ModemLine::Cts;
            dsr = changed & ModemLine::Dsr;
            cd = changed & ModemLine::Cd;
            ring = (changed & ModemLine::Ring) && (*lines & ModemLine::Ring);
            lastLines = *lines;
        } else {
            linesAbsent = true;
        }
    }
    if (!countersAbsent) {
        if (const std::optional<LineCounters> c = activeProbe->counters(fd)) {
            // A line that toggled twice between two polls shows only in its counter.
            cts = cts || c->cts != lastCounters.cts;
            dsr = dsr || c->dsr != lastCounters.dsr;
            cd = cd || c->cd != lastCounters.cd;
            ring = ring || c->ring != lastCounters.ring;
            if (c->brk != lastCounters.brk)
                errors << CommEventCode::Break;
            if (c->frame != lastCounters.frame)
                errors << CommEventCode::Frame;
            if (c->overrun != lastCounters.overrun)
                errors << CommEventCode::Overrun;
            if (c->bufOverrun != lastCounters.bufOverrun)
                errors << CommEventCode::RxOver;
            if (c->parity != lastCounters.parity)
                errors << CommEventCode::RxParity;
            lastCounters = *c;
        } else {
            countersAbsent = true;
        }
    }
    if (linesAbsent && countersAbsent)
        linePoll.stop();

    QList<qint16> events;
    if (cts)
        events << CommEventCode::Cts;
    if (dsr)
        events << CommEventCode::Dsr;
    if (cd)
        events << CommEventCode::Cd;
    if (ring)
        events << CommEventCode::Ring;
    events << errors;
    // The baseline is already updated, so a tick that runs while a prompt of these events is open
    // raises only what changed since.
    for (qint16 code : events) {
        if (!isOpen() || session != current)
            return;
        raise(code);
    }
}

MSComm::MSComm(QObject* parent) : QObject(parent), d(std::make_unique<Impl>(this))
{
    d->linePoll.setInterval(kLinePollMs);
    connect(&d->linePoll, &QTimer::timeout, this, [this] { d->pollLines(); });
    d->readRest.setSingleShot(true);
    d->readRest.setTimerType(Qt::PreciseTimer); // a rest never ends early
    d->readRest.setInterval(kReadRestMs);
    connect(&d->readRest, &QTimer::timeout, this, [this] { d->endRest(); });
}

MSComm::~MSComm()
{
    d->close();
}

void MSComm::setDeviceResolver(DeviceResolver resolver)
{
    d->resolver = std::move(resolver);
}

QString MSComm::devicePath(int port) const
{
    return d->resolver ? d->resolver(port) : DefaultDevicePath(port);
}

void MSComm::setLineProbe(std::shared_ptr<LineProbe> probe)
{
    d->probe = probe ? std::move(probe) : MakeIoctlLineProbe();
}

qint16 MSComm::CommPort() const
{
    return d->port;
}

MaybeFailure MSComm::setCommPort(qint16 port)
{
    if (d->isOpen())
        return fail(ErrorCode::PortOperationWhileOpen,
                    QStringLiteral("The port number can only be changed while the port is "
                                   "closed."));
    if (port < 1 || port > 255)
        return fail(
            ErrorCode::InvalidPortNumber,
            QStringLiteral("Port number %1 is not valid: choose a port from 1 to 255.").arg(port));
    d->port = port;
    return std::nullopt;
}

QString MSComm::Settings() const
{
    return FormatLineSettings(d->settings);
}

MaybeFailure MSComm::setSettings(const QString& settings)
{
    const Result<LineSettings> parsed = ParseLineSettings(settings);
    if (!parsed)
        return parsed.failure();
    if (d->isOpen()) {
        if (MaybeFailure refused = d->applyToDevice(parsed.value(), d->handshaking)) {
            d->applyToDevice(d->settings, d->handshaking);
            return refused;
        }
    }
    d->settings = parsed.value();
    return std::nullopt;
}

qint32 MSComm::Handshaking() const
{
    return d->handshaking;
}

MaybeFailure MSComm::setHandshaking(qint32 code)
{
    if (code < 0 || code > 3)
        return fail(ErrorCode::InvalidPropertyValue,
                    QStringLiteral("Handshaking %1 is not valid: use 0 (none), 1 (XON/XOFF), 2 "
                                   "(RTS/CTS) or 3 (RTS/CTS and XON/XOFF).")
                        .arg(code));
    if (d->isOpen()) {
        if (MaybeFailure refused = d->applyToDevice(d->settings, code)) {
            d->applyToDevice(d->settings, d->handshaking);
            return refused;
        }
    }
    d->handshaking = code;
    return std::nullopt;
}

bool MSComm::PortOpen() const
{
    return d->isOpen();
}

MaybeFailure MSComm::setPortOpen(bool open)
{
    if (open)
        return d->open();
    if (!d->isOpen())
        return std::nullopt;
    d->close();
    emit portClosed();
    return std::nullopt;
}

MaybeFailure MSComm::Output(const QString& text)
{
    if (!d->isOpen())
        return fail(ErrorCode::PortNotOpen,
                    QStringLiteral("The serial port is not open, so nothing was sent."));
    d->tx.append(text.toLatin1());
    d->writeOut();
    if (d->isOpen() && d->txPending() > kTransmitBufferSize) {
        const quint64 current = d->session;
        QTimer::singleShot(0, this, [this, current] {
            if (d->isOpen() && d->session == current)
                d->raise(CommEventCode::TxFull);
        });
    }
    return std::nullopt;
}

int MSComm::OutBufferCount() const
{
    if (!d->isOpen())
        return 0;
    return int(d->txPending()) + d->activeProbe->driverOutputQueue(d->fd);
}

QByteArray MSComm::Input()
{
    QByteArray bytes;
    bytes.swap(d->rx);
    // Reading stopped when the buffer filled; what waits in the driver comes in now, unless the
    // notifier rests after a read that emptied the driver.
    d->armReading();
    return bytes;
}

int MSComm::InBufferCount() const
{
    return int(d->rx.size());
}

qint16 MSComm::CommEvent() const
{
    return d->event;
}
