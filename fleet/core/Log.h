#pragma once
// The service's log: one line per event on standard error, prefixed "ombrel-fleet: ". Tests may
// send the lines elsewhere.

#include <QString>

#include <functional>

namespace fleet {

void logLine(const QString& line);

// Replaces where log lines go (nothing: back to standard error).
void setLogSink(std::function<void(const QString&)> sink);

} // namespace fleet
