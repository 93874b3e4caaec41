// termios2 apart from <termios.h>, which its header clashes with.
#include "PortTestSupport.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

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
