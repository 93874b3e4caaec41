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

// The speeds a device holds, kept at open so that they can be put back at close: a speed set
// through BOTHER does not survive a tcgetattr/tcsetattr round trip (the kernel then keeps
// whatever speed the device holds at that moment).
struct HeldDeviceSpeeds
{
    bool custom = false; // input or output speed set through BOTHER
    unsigned speedBits = 0;
    unsigned input = 0;
    unsigned output = 0;
};
HeldDeviceSpeeds DeviceHeldSpeeds(int fd);
// Puts back speeds that DeviceHeldSpeeds found to be custom; does nothing for the others, which
// tcsetattr puts back by itself.
void RestoreDeviceSpeeds(int fd, const HeldDeviceSpeeds& speeds);
