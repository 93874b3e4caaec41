#pragma once
// The service's log: one line per event on standard error, prefixed "ombrel-fleet: ". Tests may
// send the lines elsewhere. Lines may come from any thread.

#include <QString>

#include <functional>

namespace fleet {

void logLine(const QString& line);

// Replaces where log lines go (nothing: back to standard error).
void setLogSink(std::function<void(const QString&)> sink);

// Qt's own messages (its SQL drivers' among them) go through logLine, marked "qt:", and the same
// message at most once in repeatWindowMs, with how many were held back when it shows again.
void routeQtMessages(int repeatWindowMs = 10'000);

} // namespace fleet
