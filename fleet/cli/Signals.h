#pragma once
// SIGTERM and SIGINT end the event loop in an orderly way (the caller then writes the last batch),
// through a pipe that the signal handler writes and a socket notifier reads.

namespace fleet {

// Installs the handlers; the first signal quits the QCoreApplication's event loop.
bool quitOnTerminationSignals();

} // namespace fleet
