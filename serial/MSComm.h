#pragma once
// The serial port component: the station's only link to the radio modem.
//
// A small layer over POSIX termios with the members the station uses. Port numbers (1 to 255) map
// to device paths through a resolver that the window wires to the settings store; without one,
// port n is /dev/ttyS(n-1). Received bytes raise OnComm with CommEvent 2 as soon as one byte waits;
// modem-line changes and line errors raise their own codes where the driver reports them. A hung-up
// line (USB adapter pulled, other end of a pseudo-terminal closed) closes the port and raises
// kCommEventDisconnected once.
//
// Every event is raised on the thread that owns the object (the window's event thread).

#include "Failure.h"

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

// The default mapping of a port number to a device, as Wine maps COM ports.
QString DefaultDevicePath(int port);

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

    void setDeviceResolver(DeviceResolver resolver);
    QString devicePath(int port) const;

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
    MaybeFailure Output(const QString& text);
    int OutBufferCount() const;

    QByteArray Input() override;
    qint16 CommEvent() const override;

signals:
    void OnComm();

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};
