/*
 * Reads and writes a device's speed through the TCGETS2 and TCSETS2 ioctls. The two functions that
 * write fetch the current termios2 first and change just the speed codes and speed fields, so
 * parity, flow control and the rest stay as the device holds them. DeviceHeldSpeeds and
 * RestoreDeviceSpeeds work as a pair around a port's use: the second writes back the raw speed
 * bits the first saved.
 */
#include "serial/Termios2.h"

#include <asm/termbits.h>
#include <cerrno>
#include <sys/ioctl.h>

namespace {

// Speeds of the classic CBAUD codes, for a device that holds a constant rather than BOTHER.
int ConstantSpeed(unsigned code)
{
    static const struct
    {
        unsigned code;
        int speed;
    } table[] = {
        {B50, 50},           {B75, 75},           {B110, 110},         {B134, 134},
        {B150, 150},         {B200, 200},         {B300, 300},         {B600, 600},
        {B1200, 1200},       {B1800, 1800},       {B2400, 2400},       {B4800, 4800},
        {B9600, 9600},       {B19200, 19200},     {B38400, 38400},     {B57600, 57600},
        {B115200, 115200},   {B230400, 230400},   {B460800, 460800},   {B500000, 500000},
        {B576000, 576000},   {B921600, 921600},   {B1000000, 1000000}, {B1152000, 1152000},
        {B1500000, 1500000}, {B2000000, 2000000}, {B2500000, 2500000}, {B3000000, 3000000},
        {B3500000, 3500000}, {B4000000, 4000000},
    };
    for (const auto& entry : table) {
        if (entry.code == code)
            return entry.speed;
    }
    // Not an error for DeviceSpeed, which then falls back to c_ospeed; B0 ends up here, for one.
    return -1;
}

} // namespace

int SetDeviceCustomSpeed(int fd, int speed)
{
    termios2 tio{};
    if (ioctl(fd, TCGETS2, &tio) != 0)
        return errno;
    // The old code must be cleared first: BOTHER shares the CBAUD field, and leftover bits of a
    // constant would turn it into another code.
    tio.c_cflag &= ~CBAUD;
    tio.c_cflag |= BOTHER;
    // The input speed has its own code, IBSHIFT bits higher up. It needs BOTHER as well for
    // c_ispeed to count.
    tio.c_cflag &= ~(CBAUD << IBSHIFT);
    tio.c_cflag |= BOTHER << IBSHIFT;
    tio.c_ispeed = speed_t(speed);
    tio.c_ospeed = speed_t(speed);
    if (ioctl(fd, TCSETS2, &tio) != 0)
        return errno;
    return 0;
}

int DeviceSpeed(int fd)
{
    termios2 tio{};
    if (ioctl(fd, TCGETS2, &tio) != 0)
        return -1;
    const unsigned code = tio.c_cflag & CBAUD;
    if (code == BOTHER)
        return int(tio.c_ospeed);
    // The kernel also fills c_ospeed for constants; prefer the code's own value.
    const int speed = ConstantSpeed(code);
    return speed >= 0 ? speed : int(tio.c_ospeed);
}

HeldDeviceSpeeds DeviceHeldSpeeds(int fd)
{
    // When the ioctl fails this goes back with custom false, which makes a later restore do
    // nothing.
    HeldDeviceSpeeds held;
    termios2 tio{};
    if (ioctl(fd, TCGETS2, &tio) != 0)
        return held;
    const unsigned bits = unsigned(tio.c_cflag & (CBAUD | (CBAUD << IBSHIFT)));
    // Either direction is enough, since input and output codes are saved and restored together.
    held.custom = (bits & CBAUD) == BOTHER || ((bits >> IBSHIFT) & CBAUD) == BOTHER;
    held.speedBits = bits;
    held.input = unsigned(tio.c_ispeed);
    held.output = unsigned(tio.c_ospeed);
    return held;
}

void RestoreDeviceSpeeds(int fd, const HeldDeviceSpeeds& speeds)
{
    if (!speeds.custom)
        return;
    // Read afresh rather than saved at open, so that settings put back just before this call are
    // kept.
    termios2 tio{};
    if (ioctl(fd, TCGETS2, &tio) != 0)
        return;
    tio.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
    tio.c_cflag |= speeds.speedBits;
    tio.c_ispeed = speed_t(speeds.input);
    tio.c_ospeed = speed_t(speeds.output);
    ioctl(fd, TCSETS2, &tio);
}
