#pragma once
// What the receive path and its outputs need of the station around them (Station.h). The switches
// are read at the moment of use, so a change takes effect with the next line.

#include "common/Clock.h"
#include "receive/OutputBatch.h"
#include "receive/ReportFiles.h"

#include <QString>

#include <functional>

class StatusPanels;

struct ReceiveContext
{
    std::function<bool()> debugInput;
    std::function<bool()> redirectEnabled;
    // Sends one report line as a datagram to the redirect target; a failure is the sender's to
    // keep. None: nothing is forwarded.
    std::function<void(const QString& line)> sendDatagram;
    const Clock* clock = nullptr; // names the daily log
    QString directory;            // where the output files go; empty: the working directory
    // false: no output file is written (GPS.GPS, the daily log, errors.vlm); the terminal and the
    // datagrams are unchanged. Lets benchmarks measure the path without the file system.
    bool writeFiles = true;
    // Where a record that cannot be written is shown ("Status"); none: standard error only.
    StatusPanels* panels = nullptr;
    // What the outputs keep from one record to the next: GPS.GPS's side file, the files failing.
    mutable ReportFiles files;
    // What the lines of the read being handled give the outputs (OutputBatch.h).
    mutable OutputBatch batch;
};
