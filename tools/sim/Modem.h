#pragma once
// The simulated radio modem: a pseudo-terminal whose subordinate side the station opens as its
// serial port, with the fleet's traffic written to the controlling side.
//
// Line states. After openpty the modem sets both sides raw and closes its own handle on the
// subordinate side, so until the station opens the device the controlling side reports a hang-up
// (POLLHUP, reads fail with EIO). That is not taken for the station leaving: the modem checks for
// the first open every 50 ms and writes nothing before it (bytes written then would wait in the
// device for whoever opens it). Once the station has the device open, a read notifier takes the
// frames; when the station closes it, the next read fails with EIO and the modem ends (or, with
// --keep-running, drops what was still queued, moves to a fresh pseudo-terminal and its link, and
// waits for the next open). The notifier is off while waiting, so a hung-up line never spins.
//
// The traffic (none, periodic, a burst or a replay) comes from a TrafficSource; writes are paced by
// a Pacer to --baud (10 bits a byte) and honour the gaps the noise shaper asks for; the answers to
// polls and messages go ahead of queued traffic, never inside a split line.

#include "tools/sim/Fleet.h"
#include "tools/sim/Frames.h"
#include "tools/sim/Noise.h"
#include "tools/sim/Pacer.h"
#include "tools/sim/SimOptions.h"
#include "tools/sim/Traffic.h"

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QTimer>

#include <optional>

class QSocketNotifier;

namespace sim {

class Modem : public QObject
{
    Q_OBJECT
public:
    explicit Modem(const SimOptions& options, QObject* parent = nullptr);
    ~Modem() override;

    // Opens the pseudo-terminal, makes the link and prints the device line. On failure prints the
    // reason on standard error and returns false.
    bool start();
    // Ends the run: removes the link, closes the device, emits finished(exitCode) once.
    void stop(const QString& reason, int exitCode = 0);

signals:
    void finished(int exitCode);

private:
    bool openDevice();
    void checkForStation();
    void stationOpened();
    void readable();
    void hangUp();
    void handleFrame(const Frame& frame);
    void startFleetTimers();
    void vehicleDue(int index);
    void replayDue();
    void sendTraffic(const QList<QByteArray>& reportLines);
    void sendAnswer(const QByteArray& line);
    void refillBurst();
    void pump();
    void checkDone();
    void say(const QString& line);

    SimOptions m_options;
    Fleet m_fleet;
    NoiseShaper m_noise;
    FrameReader m_reader;
    TrafficSource m_traffic;
    Pacer m_pacer;

    int m_master = -1;
    QString m_devicePath;
    bool m_linked = false;
    bool m_open = false;
    bool m_everOpened = false;
    bool m_stopped = false;

    QTimer m_openCheck;
    QTimer m_pace;
    QTimer m_linger;
    QTimer m_replayTimer;
    QList<QTimer*> m_vehicleTimers;
    QSocketNotifier* m_readNotifier = nullptr;
    QSocketNotifier* m_writeNotifier = nullptr;

    QList<Chunk> m_queue;           // the fleet's traffic
    QList<Chunk> m_answers;         // answers to the station's frames, in the order asked
    std::optional<Chunk> m_current; // the write under way
    qsizetype m_currentOffset = 0;
    bool m_currentStarted = false;
    bool m_lastWriteEndedLine = true;
    QElapsedTimer m_clock;
    bool m_warnedDropping = false;
};

} // namespace sim
