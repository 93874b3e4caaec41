#include "MSComm.h"

// Placeholder bodies: the real component replaces these.
QString DefaultDevicePath(int port) { return QStringLiteral("/dev/ttyS%1").arg(port - 1); }
struct MSComm::Impl
{
    DeviceResolver resolver;
    qint16 port = 1;
    QString settings = QStringLiteral("9600,n,8,1");
    qint32 handshaking = 0;
};
MSComm::MSComm(QObject* parent) : QObject(parent), d(std::make_unique<Impl>()) {}
MSComm::~MSComm() = default;
void MSComm::setDeviceResolver(DeviceResolver resolver) { d->resolver = std::move(resolver); }
QString MSComm::devicePath(int port) const { return d->resolver ? d->resolver(port) : DefaultDevicePath(port); }
qint16 MSComm::CommPort() const { return d->port; }
MaybeFailure MSComm::setCommPort(qint16 port) { d->port = port; return std::nullopt; }
QString MSComm::Settings() const { return d->settings; }
MaybeFailure MSComm::setSettings(const QString& s) { d->settings = s; return std::nullopt; }
qint32 MSComm::Handshaking() const { return d->handshaking; }
MaybeFailure MSComm::setHandshaking(qint32 code) { d->handshaking = code; return std::nullopt; }
bool MSComm::PortOpen() const { return false; }
MaybeFailure MSComm::setPortOpen(bool) { return fail(ErrorCode::DeviceNotAvailable, "not built yet"); }
MaybeFailure MSComm::Output(const QString&) { return std::nullopt; }
int MSComm::OutBufferCount() const { return 0; }
QByteArray MSComm::Input() { return {}; }
qint16 MSComm::CommEvent() const { return 0; }
