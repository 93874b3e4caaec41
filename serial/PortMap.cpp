/*
 * Subtracts one without a range check, so callers pass 1 or more: port 3 gives /dev/ttyS2.
 */
#include "serial/PortMap.h"

QString DefaultDevicePath(int port)
{
    return QStringLiteral("/dev/ttyS%1").arg(port - 1);
}
