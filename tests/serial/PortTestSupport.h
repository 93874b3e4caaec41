#pragma once
// Helpers for tests of the serial component on pseudo-terminals: running the event loop until a
// condition holds (never longer than a guard), reading the controlling side, and trying something
// as an unprivileged user in a child process.

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>

// Runs the event loop until done() holds; false when timeoutMs passed first.
bool waitUntil(const std::function<bool()>& done, int timeoutMs = 4000);
// Runs the event loop for about ms milliseconds.
void runEventLoopFor(int ms);
// Everything readable on fd now, without waiting.
QByteArray drainFd(int fd);
// CPU time of the whole process in milliseconds.
double processCpuMs();

// Runs attempt() in a forked child as the user nobody (uid 65534) when this process is root, or
// as this user otherwise, and returns the text it produced. Empty when the child could not drop
// its privileges.
std::optional<QString> inUnprivilegedChild(const std::function<QString()>& attempt);

// What the device holds, read with termios2 (independent of the component's own code).
int heldSpeed(int fd);
bool heldSpeedIsCustom(int fd);
// Puts a speed without a termios constant on the device, as another program could have left it.
bool setHeldCustomSpeed(int fd, int speed);
