#pragma once
// The serial port component: the station's only link to the radio modem.
//
// A small layer over POSIX termios with the members the station uses. Port numbers (1 to 255) map
// to device paths through a resolver that the station wires to the settings store; without one, as
// DefaultDevicePath maps them (PortMap.h: port n is /dev/ttyS(n-1)). Received bytes raise OnComm
// with CommEvent 2 as soon as one byte waits; modem-line changes and line errors raise their own
// codes where the driver reports them. A hung-up line (USB adapter pulled, other end of a
// pseudo-terminal closed) closes the port and raises CommEventCode::Disconnected once.
//
// Every event is raised on the thread that owns the object (the station's event thread).
//
// How it works:
// - Open: O_RDWR | O_NOCTTY | O_NONBLOCK, then an advisory flock(LOCK_EX | LOCK_NB), as serial
//   programs on Linux take it, and TIOCEXCL so that no other program can open the device (root is
//   exempt from TIOCEXCL, not from the lock); either failing refuses the open, a held lock as "in
//   use by another program". Then raw mode with VMIN = 1, VTIME = 0 (TermiosConfig.h). The
//   device's own settings are put back when the port closes.
// - Settings and Handshaking may be written while closed or open; while open they go onto the
//   device at once, and a value the device refuses leaves the old one in place. What Linux cannot
//   do (4 data bits; 1.5 stop bits except with 5 data bits) is refused when it is put on an open
//   port, or when the port opens.
// - Receiving: a read notifier; each readiness reads what waits into the receive buffer (1024
//   bytes) and raises one event 2. A full buffer stops reading until Input empties it, so the rest
//   waits in the driver; only the driver's own overflow loses bytes (event 1008). A read that
//   emptied the driver rests the notifier for kReadRestMs (a single-shot timer): what arrives
//   meanwhile waits in the driver and comes in with the next read, so a line at 256000 baud
//   costs one wake-up, one event and one pass of the receive path per 16 ms instead of one per
//   USB packet, while a burst that fills the buffer is read on at once (and so is a read that
//   emptied the driver less than kReadRestMs after one that filled the buffer: more than a
//   buffer a rest is a burst, which a rest would only hold back). The driver holds far
//   more than a rest brings (N_TTY's 4 KiB read buffer is 160 ms at 256000 baud, the flip
//   buffers behind it up to 64 KiB), so resting loses nothing. A hang-up shows at the read that
//   follows the rest. With parity on, a byte received with a parity or framing error arrives
//   as "?".
// - Sending: Output hands the bytes to the driver as far as it takes them at once and keeps the
//   rest in our transmit queue, written out as the line accepts it. Nothing is ever dropped and a
//   frame is never split from its order. The transmit buffer holds 512 bytes: when, after the
//   driver took what it could, a write leaves more than 512 bytes in our queue, that write raises
//   event 1010 once (posted, so it arrives after Output returned).
// - Modem lines and line-error counters are polled every kLinePollMs while open (LineProbe.h);
//   a driver without them (pseudo-terminals) raises none of those events and is not polled.
// - A read of 0 or EIO (or a write failing with EIO) means the line hung up: the port closes and
//   Disconnected is raised once. Closing always discards unsent output first, so it never blocks.
// - Never raised here: 1 (no send threshold is set), 7 (end-of-file characters are ordinary data),
//   1002, 1003 and 1007 (the Linux driver has no line timeouts) and 1011 (there is no control
//   block to read).
// - Accepted speeds: see LineSettings.h (the dialog's list and every other termios speed).

#include "common/Failure.h"
#include "serial/LineProbe.h"
#include "serial/PortMap.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

// Event codes of CommEvent.
namespace CommEventCode {
constexpr qint16 Send = 1;
constexpr qint16 Receive = 2;
constexpr qint16 Cts = 3;
constexpr qint16 Dsr = 4;
constexpr qint16 Cd = 5;
constexpr qint16 Ring = 6;
constexpr qint16 Eof = 7;
constexpr qint16 Break = 1001;
constexpr qint16 CtsTimeout = 1002;
constexpr qint16 DsrTimeout = 1003;
constexpr qint16 Frame = 1004;
constexpr qint16 Overrun = 1006;
constexpr qint16 CdTimeout = 1007;
constexpr qint16 RxOver = 1008;
constexpr qint16 RxParity = 1009;
constexpr qint16 TxFull = 1010;
constexpr qint16 Dcb = 1011;
// Ours: the device went away under an open port.
constexpr qint16 Disconnected = 1100;
} // namespace CommEventCode

// What the event dispatch needs of the component.
class CommEventSource
{
public:
    virtual ~CommEventSource() = default;
    virtual qint16 CommEvent() const = 0;
    virtual QByteArray Input() = 0;
    virtual bool PortOpen() const = 0;
    virtual MaybeFailure setPortOpen(bool open) = 0;
};

class MSComm : public QObject, public CommEventSource
{
    Q_OBJECT
public:
    using DeviceResolver = std::function<QString(int port)>;

    explicit MSComm(QObject* parent = nullptr);
    ~MSComm() override;

    static constexpr int kReceiveBufferSize = 1024;
    static constexpr int kTransmitBufferSize = 512;
    static constexpr int kLinePollMs = 50;
    static constexpr int kReadRestMs = 16;

    void setDeviceResolver(DeviceResolver resolver);
    QString devicePath(int port) const;

    // Where modem lines and counters come from; the ioctl one unless a test puts a fake here.
    // Takes effect at the next open.
    void setLineProbe(std::shared_ptr<LineProbe> probe);

    qint16 CommPort() const;
    MaybeFailure setCommPort(qint16 port);

    // "9600,n,8,1"; the parity letter reads back in lower case.
    QString Settings() const;
    MaybeFailure setSettings(const QString& settings);

    // 0 none, 1 XON/XOFF, 2 RTS/CTS, 3 both.
    qint32 Handshaking() const;
    MaybeFailure setHandshaking(qint32 code);

    bool PortOpen() const override;
    MaybeFailure setPortOpen(bool open) override;

    // Queues the text as Latin-1 bytes ("?" for what Latin-1 cannot hold) and returns at once.
    // Fails only when the port is closed.
    MaybeFailure Output(const QString& text);
    // Bytes in our transmit queue plus the driver's own output queue; 0 while closed.
    int OutBufferCount() const;

    QByteArray Input() override;
    // Bytes waiting in the receive buffer (at most kReceiveBufferSize).
    int InBufferCount() const;
    qint16 CommEvent() const override;

signals:
    void OnComm();
    // The port has just closed through setPortOpen(false) or a hang-up (before its Disconnected
    // event); not when the component is destroyed.
    void portClosed();

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};
