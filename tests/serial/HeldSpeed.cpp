// termios2 apart from <termios.h>, which its header clashes with.
#include "tests/serial/PortTestSupport.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

// TCGETS2 carries the rate as a plain number, so a speed with no Bxxx constant is returned as it
// is. A failed ioctl gives -1.
int heldSpeed(int fd)
{
    termios2 tio{};
    if (ioctl(fd, TCGETS2, &tio) != 0)
        return -1;
    return int(tio.c_ospeed);
}

bool heldSpeedIsCustom(int fd)
{
    termios2 tio{};
    if (ioctl(fd, TCGETS2, &tio) != 0)
        return false;
    return (tio.c_cflag & CBAUD) == BOTHER;
}

bool setHeldCustomSpeed(int fd, int speed)
{
    termios2 tio{};
    if (ioctl(fd, TCGETS2, &tio) != 0)
        return false;
    // CBAUD << IBSHIFT is the input-speed field; leftover bits in either field would mix with
    // BOTHER.
    tio.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
    tio.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    tio.c_ispeed = speed_t(speed);
    tio.c_ospeed = speed_t(speed);
    return ioctl(fd, TCSETS2, &tio) == 0;
}
