#pragma once
// The default mapping of a port number to a device: port n is /dev/ttyS(n-1), as Wine maps COM
// ports. The settings store maps a port to another device with a "Com<n>" entry (SettingsStore.h);
// without one, and without a resolver in MSComm, this mapping holds.

#include <QString>

QString DefaultDevicePath(int port);
