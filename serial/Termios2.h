#pragma once
// Linux's termios2 interface, for speeds that have no termios constant (BOTHER with the speed in
// bits per second). It lives in its own source file because <asm/termbits.h> clashes with
// <termios.h>; this header includes neither.

// Puts `speed` on the device as its input and output speed, keeping every other setting. Returns 0
// or the errno of the failed call.
int SetDeviceCustomSpeed(int fd, int speed);

// The output speed the device holds, in bits per second (whether set by constant or by BOTHER), or
// -1 when the device does not say.
int DeviceSpeed(int fd);
