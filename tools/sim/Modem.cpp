/*
 * Plays the modem on the master side of a pseudo-terminal, driven by Qt timers and socket
 * notifiers. openDevice() makes the terminal, a timer checks until the station opens the other
 * side, and stationOpened() then starts the traffic. Reports pass through the noise shaper into
 * m_queue, answers to the station's frames go into m_answers, and pump() alone writes both, at the
 * pacer's rate. When the station goes, hangUp() ends the run or builds a new device. start() has
 * to come first, and stop() is final.
 */
#include "tools/sim/Modem.h"

#include "tools/sim/Replay.h"

#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace sim {

namespace {

// Periodic reports beyond this many queued writes are dropped: the station is not reading.
constexpr qsizetype kMaxQueued = 2000;
// The burst is generated a little ahead of the writer, not all at once.
constexpr qsizetype kBurstAhead = 32;

// Without raw mode the terminal would echo the modem's reports back to it as if the station had
// sent them, and could translate line ends.
void makeRaw(int fd)
{
    termios tio{};
    if (tcgetattr(fd, &tio) == 0) {
        cfmakeraw(&tio);
        tcsetattr(fd, TCSANOW, &tio);
    }
}

// Call this straight after the failed call, before another one overwrites errno.
QString errnoText()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

} // namespace

// The traffic source starts without a replay; start() replaces it once the file is read. The noise
// takes random stream 0, since the vehicles use 1 and up.
Modem::Modem(const SimOptions& options, QObject* parent)
    : QObject(parent), m_options(options), m_fleet(options.fleet),
      m_noise(options.noise, streamSeed(options.fleet.seed, 0)), m_traffic(options, {}),
      m_pacer(options.baud)
{
    m_openCheck.setInterval(50);
    connect(&m_openCheck, &QTimer::timeout, this, &Modem::checkForStation);
    m_pace.setSingleShot(true);
    m_pace.setTimerType(Qt::PreciseTimer);
    connect(&m_pace, &QTimer::timeout, this, &Modem::pump);
    m_linger.setSingleShot(true);
    connect(&m_linger, &QTimer::timeout, this, [this] { stop(QStringLiteral("all sent")); });
    m_replayTimer.setInterval(m_options.replayGapMs);
    connect(&m_replayTimer, &QTimer::timeout, this, &Modem::replayDue);
    m_clock.start();
}

Modem::~Modem()
{
    // The empty reason keeps this quiet: the link and the device still go, but nothing is printed
    // and finished() is not emitted.
    stop(QString(), 0);
}

void Modem::say(const QString& line)
{
    std::fputs((line + QLatin1Char('\n')).toLocal8Bit().constData(), stdout);
    // Output to a pipe is held back in blocks, so a script waiting for the device path would not
    // see it without the flush.
    std::fflush(stdout);
}

// Reads the replay before it opens the device, so a bad file fails without leaving a terminal or
// link behind. On failure the cause goes to stderr and no timer runs.
bool Modem::start()
{
    QList<QByteArray> replay;
    if (!m_options.replayFile.isEmpty()) {
        QFile file(m_options.replayFile);
        if (!file.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "ombrel-sim: cannot read %s: %s\n",
                         qPrintable(m_options.replayFile), qPrintable(file.errorString()));
            return false;
        }
        const ReplayLog log = parseDailyLog(file.readAll());
        if (log.lines.isEmpty()) {
            std::fprintf(stderr, "ombrel-sim: %s holds no report records\n",
                         qPrintable(m_options.replayFile));
            return false;
        }
        replay = log.lines;
        if (log.skipped > 0)
            std::fprintf(stderr, "ombrel-sim: %d records of %s are not reports; skipped\n",
                         log.skipped, qPrintable(m_options.replayFile));
    }

    // This has to precede m_openCheck.start(), because stationOpened() picks what to start from
    // the kind of this source.
    m_traffic = TrafficSource(m_options, replay);
    if (!openDevice())
        return false;

    if (m_options.printPathOnly)
        say(m_devicePath);
    else
        say(QStringLiteral("ombrel-sim: modem on ") + m_devicePath);
    if (m_linked)
        say(QStringLiteral("ombrel-sim: link %1 -> %2").arg(m_options.linkPath, m_devicePath));
    const FleetConfig& f = m_options.fleet;
    const QString every = f.intervalSeconds > 0
                              ? QStringLiteral("reports every %1 s").arg(f.intervalSeconds)
                              : QStringLiteral("no periodic reports");
    say(QStringLiteral("ombrel-sim: %1 vehicles around %2,%3 within %4 m, %5, seed %6, %7")
            .arg(f.vehicles)
            .arg(f.baseLatitude, 0, 'f', 5)
            .arg(f.baseLongitude, 0, 'f', 5)
            .arg(f.radiusMeters)
            .arg(every)
            .arg(f.seed)
            .arg(m_options.baud > 0 ? QStringLiteral("%1 baud").arg(m_options.baud)
                                    : QStringLiteral("unpaced")));
    if (!replay.isEmpty())
        say(QStringLiteral("ombrel-sim: replaying %1 reports from %2")
                .arg(replay.size())
                .arg(m_options.replayFile));
    say(QStringLiteral("ombrel-sim: waiting for the station to open the line"));

    m_openCheck.start();
    return true;
}

// Runs at the start and again after each hang-up with keepRunning. When the link fails, the master
// stays open in m_master and stop() closes it.
bool Modem::openDevice()
{
    int slave = -1;
    char name[256] = {};
    if (openpty(&m_master, &slave, name, nullptr, nullptr) != 0) {
        std::fprintf(stderr, "ombrel-sim: cannot open a pseudo-terminal: %s\n",
                     qPrintable(errnoText()));
        return false;
    }
    m_devicePath = QString::fromLocal8Bit(name);
    // Raw on both sides: every byte passes unchanged. The settings stay with the device when
    // our handle on it closes, and the station sets its own when it opens the port.
    makeRaw(slave);
    makeRaw(m_master);
    ::close(slave);
    // Non-blocking, because readable() reads until EAGAIN and pump() must return to the event loop
    // when the terminal is full.
    fcntl(m_master, F_SETFL, fcntl(m_master, F_GETFL) | O_NONBLOCK);
    fcntl(m_master, F_SETFD, FD_CLOEXEC);

    if (!m_options.linkPath.isEmpty()) {
        const QByteArray link = QFile::encodeName(m_options.linkPath);
        struct stat st
        {
        };
        // lstat() looks at the link itself, so a dangling link may be replaced while a real file
        // or directory is refused. A path that does not exist yet passes too.
        if (lstat(link.constData(), &st) == 0 && !S_ISLNK(st.st_mode)) {
            std::fprintf(stderr, "ombrel-sim: %s exists and is not a symbolic link\n",
                         link.constData());
            return false;
        }
        // Made beside it and renamed over it: an old link (ours, or a stale one from an earlier
        // run) is replaced in one step, so the station never finds the path missing.
        const QByteArray temporary = link + ".new";
        ::unlink(temporary.constData());
        // symlink() fails on an existing name, hence the unlink before it. rename() works only
        // within one file system, which a name beside the link ensures.
        if (::symlink(name, temporary.constData()) != 0 ||
            ::rename(temporary.constData(), link.constData()) != 0) {
            std::fprintf(stderr, "ombrel-sim: cannot make the link %s: %s\n", link.constData(),
                         qPrintable(errnoText()));
            ::unlink(temporary.constData());
            return false;
        }
        m_linked = true;
    }

    m_readNotifier = new QSocketNotifier(m_master, QSocketNotifier::Read, this);
    // Off until the station opens the line: until then a read gives EIO, which readable() would
    // take for a hang-up.
    m_readNotifier->setEnabled(false);
    connect(m_readNotifier, &QSocketNotifier::activated, this, &Modem::readable);
    m_writeNotifier = new QSocketNotifier(m_master, QSocketNotifier::Write, this);
    // A terminal with room is writable all the time, so this would fire without pause. pump()
    // turns it on only after a write met EAGAIN.
    m_writeNotifier->setEnabled(false);
    connect(m_writeNotifier, &QSocketNotifier::activated, this, &Modem::pump);
    return true;
}

// Works once; later calls, such as the destructor's, return at the flag. The notifiers are
// switched off before the descriptor closes, because its number can be reused for another file.
void Modem::stop(const QString& reason, int exitCode)
{
    if (m_stopped)
        return;
    m_stopped = true;
    m_openCheck.stop();
    m_pace.stop();
    m_linger.stop();
    m_replayTimer.stop();
    for (QTimer* t : m_vehicleTimers)
        t->stop();
    if (m_readNotifier)
        m_readNotifier->setEnabled(false);
    if (m_writeNotifier)
        m_writeNotifier->setEnabled(false);
    if (m_linked) {
        // Only our own link goes; someone may have put another one there meanwhile.
        const QByteArray link = QFile::encodeName(m_options.linkPath);
        if (QFileInfo(m_options.linkPath).symLinkTarget() == QFileInfo(m_devicePath).filePath())
            ::unlink(link.constData());
        m_linked = false;
    }
    if (m_master >= 0)
        ::close(m_master);
    m_master = -1;
    if (!reason.isEmpty()) {
        say(QStringLiteral("ombrel-sim: stopped (%1)").arg(reason));
        emit finished(exitCode);
    }
}

// Linux reports POLLHUP on the master while nobody holds the other side open, which is why
// openDevice() closes its own handle on it. The timeout of 0 keeps the event loop running, and a
// result of 0 also means open: the station is there but has sent nothing.
void Modem::checkForStation()
{
    pollfd p{m_master, POLLIN, 0};
    if (::poll(&p, 1, 0) < 0 || (p.revents & POLLHUP))
        return;
    stationOpened();
}

void Modem::stationOpened()
{
    m_openCheck.stop();
    m_open = true;
    // A hang-up may have cut a line in half. The new device starts on a fresh line, and without
    // this an answer would wait behind traffic.
    m_lastWriteEndedLine = true;
    m_readNotifier->setEnabled(true);
    say(QStringLiteral("ombrel-sim: station opened the line"));
    // Traffic starts on the first open only; fleet timers and the replay timer run on through a
    // hang-up, so starting them again would double them.
    if (m_everOpened)
        return;
    m_everOpened = true;

    switch (m_traffic.kind()) {
    case TrafficSource::Kind::Burst:
        refillBurst();
        pump();
        break;
    case TrafficSource::Kind::Replay:
        m_replayTimer.start();
        replayDue();
        break;
    case TrafficSource::Kind::Periodic:
        startFleetTimers();
        break;
    case TrafficSource::Kind::None:
        break;
    }
}

// Each vehicle reports on its own timer, first after its own start offset.
void Modem::startFleetTimers()
{
    // The timers are appended in fleet order because vehicleDue() finds its own by vehicle index.
    // They fire once and vehicleDue() restarts them, so this must run only once.
    for (int i = 0; i < m_fleet.size(); ++i) {
        auto* t = new QTimer(this);
        t->setSingleShot(true);
        connect(t, &QTimer::timeout, this, [this, i] { vehicleDue(i); });
        t->start(int(std::lround(m_fleet.phaseSeconds(i) * 1000)));
        m_vehicleTimers.append(t);
    }
}

void Modem::readable()
{
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(m_master, buf, sizeof buf);
        if (n > 0) {
            for (const Frame& f : m_reader.feed(QByteArray(buf, n)))
                handleFrame(f);
            // An answer can fail to write and end in hangUp(), which closes or replaces m_master,
            // so the loop must not read on.
            if (m_stopped || !m_open)
                return;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            return;
        // EIO (or a read of 0): the station closed the device.
        hangUp();
        return;
    }
}

// Reached from a failed read or a failed write. With keepRunning, whatever was queued for the old
// line is lost, but the fleet, the traffic source and their timers keep their state.
void Modem::hangUp()
{
    m_open = false;
    m_readNotifier->setEnabled(false);
    m_writeNotifier->setEnabled(false);
    m_pace.stop();
    if (!m_options.keepRunning) {
        say(QStringLiteral("ombrel-sim: station closed the line"));
        stop(QStringLiteral("the station closed the line"));
        return;
    }
    // The next open gets a fresh device. The old one is no good: the kernel keeps what the
    // station left unread there for whoever opens it next, and it keeps the station's TIOCEXCL,
    // so any open but root's would fail with EBUSY. The link, if any, is moved to the new one.
    say(QStringLiteral("ombrel-sim: station closed the line"));
    // Possibly inside one of their own signals: they go once it has returned.
    m_readNotifier->deleteLater();
    m_writeNotifier->deleteLater();
    m_readNotifier = m_writeNotifier = nullptr;
    ::close(m_master);
    m_master = -1;
    m_queue.clear();
    m_answers.clear();
    m_current.reset();
    // Half a frame from the old station must not join the first bytes of the next.
    m_reader = FrameReader();
    if (!openDevice()) {
        stop(QStringLiteral("no new device"), 1);
        return;
    }
    say(QStringLiteral("ombrel-sim: modem on ") + m_devicePath);
    m_openCheck.start();
}

void Modem::handleFrame(const Frame& frame)
{
    const auto number = frame.vehicleNumber();
    // Text that is no number and a number outside the fleet both give -1: with 8 vehicles, "12W"
    // is answered "NAK 12 no such vehicle". An index of 0 or more implies a number, so *number is
    // read only in that branch.
    const int index = number ? m_fleet.indexOf(*number) : -1;
    const QString vehicle = QString::fromLatin1(sanitized(frame.vehicle));
    switch (frame.kind) {
    case Frame::Kind::Poll:
        if (index >= 0) {
            say(QStringLiteral("ombrel-sim: poll for vehicle %1").arg(*number));
            sendAnswer(reportLine(m_fleet.current(index)));
        } else {
            say(QStringLiteral("ombrel-sim: poll for unknown vehicle \"%1\"").arg(vehicle));
            sendAnswer(nakLine(frame));
        }
        break;
    case Frame::Kind::Message:
        say(QStringLiteral("ombrel-sim: message for vehicle \"%1\": %2")
                .arg(vehicle, QString::fromLatin1(sanitized(frame.text))));
        sendAnswer(index >= 0 ? ackLine(frame) : nakLine(frame));
        break;
    case Frame::Kind::Unknown:
        say(QStringLiteral("ombrel-sim: unknown frame \"%1\"")
                .arg(QString::fromLatin1(sanitized(frame.raw))));
        break;
    }
}

// The vehicle moves and its timer restarts before anything can return, so tracks and report counts
// go on while reports are dropped. The warning comes once per spell, until a report is queued
// again.
void Modem::vehicleDue(int index)
{
    const Report report = m_fleet.advance(index);
    m_vehicleTimers[index]->start(int(std::lround(m_fleet.intervalSeconds(index) * 1000)));
    if (!m_open)
        return; // nobody listens; the vehicle drives on
    if (m_queue.size() > kMaxQueued) {
        if (!m_warnedDropping)
            say(QStringLiteral("ombrel-sim: the station is not reading; dropping reports"));
        m_warnedDropping = true;
        return;
    }
    m_warnedDropping = false;
    sendTraffic({reportLine(report)});
}

void Modem::replayDue()
{
    if (m_traffic.done()) {
        m_replayTimer.stop();
        return;
    }
    // Leaving before takeReplay() keeps the record for later.
    if (!m_open)
        return; // waits for the station to come back
    if (const auto line = m_traffic.takeReplay())
        sendTraffic({*line});
    if (m_traffic.done()) {
        m_replayTimer.stop();
        say(QStringLiteral("ombrel-sim: replay sent"));
        checkDone();
    }
}

void Modem::sendTraffic(const QList<QByteArray>& reportLines)
{
    m_queue.append(m_noise.shape(reportLines));
    pump();
}

void Modem::sendAnswer(const QByteArray& line)
{
    // Answers skip the noise shaper and go out as one whole chunk.
    m_answers.append(Chunk{line, 0, 0});
    pump();
}

// Tops up the queue once it holds fewer than 32 chunks, so a huge burst never sits in memory
// whole. A burst of 100 comes as 64 reports and later the other 36.
void Modem::refillBurst()
{
    if (m_traffic.kind() != TrafficSource::Kind::Burst || m_traffic.done() ||
        m_queue.size() >= kBurstAhead)
        return;
    m_queue.append(m_noise.shape(m_traffic.takeBurst(m_fleet, 64)));
    // This is reached once, as a finished burst returns above. The zero timer starts the fleet
    // after the running pump() has returned.
    if (m_traffic.done() && m_traffic.periodicAfterBurst())
        QTimer::singleShot(0, this, [this] { startFleetTimers(); });
}

// Writes until nothing is left, the pacer asks for a wait or the terminal is full. The chunk in
// hand and its offset are members, so the next call, from a timer, a notifier or a sender, goes on
// at the same byte.
void Modem::pump()
{
    if (m_stopped || !m_open)
        return;
    for (;;) {
        refillBurst();
        if (!m_current) {
            // Answers go ahead of the traffic, but never between the parts of a split line.
            if (!m_answers.isEmpty() && m_lastWriteEndedLine)
                m_current = m_answers.takeFirst();
            else if (!m_queue.isEmpty())
                m_current = m_queue.takeFirst();
            else
                break;
            m_currentOffset = 0;
            m_currentStarted = false;
        }
        const Chunk& chunk = *m_current;
        const double now = double(m_clock.nsecsElapsed()) / 1e6;
        if (!m_currentStarted) {
            const double earliest = m_pacer.earliestStart(chunk.gapMs);
            // The timer counts whole milliseconds, so a start less than half a millisecond away
            // counts as due. With the start at 100 and now at 97.2, the wait of 2.8 is rounded up
            // to 3.
            if (earliest > now + 0.5) {
                m_writeNotifier->setEnabled(false);
                m_pace.start(int(std::ceil(earliest - now)));
                return;
            }
            // The rest of a partly written chunk must neither wait for its gap again nor be
            // charged to the pacer twice.
            m_currentStarted = true;
            m_pacer.started(now, chunk.bytes.size());
        }
        const ssize_t n = ::write(m_master, chunk.bytes.constData() + m_currentOffset,
                                  size_t(chunk.bytes.size() - m_currentOffset));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN) {
                m_writeNotifier->setEnabled(true);
                return;
            }
            // hangUp() destroys the current chunk, so the reference to it is dead and the loop has
            // to end here.
            hangUp();
            return;
        }
        m_currentOffset += n;
        if (m_currentOffset < chunk.bytes.size())
            continue;
        // Read before the reset below, which destroys the chunk.
        m_lastWriteEndedLine = chunk.bytes.endsWith('\n');
        m_current.reset();
        m_pacer.finished(now);
    }
    m_writeNotifier->setEnabled(false);
    checkDone();
}

// Runs whenever pump() has drained its queues and after the last replay record, so exitAfterBurst
// ends a replay as well. The linger time lets the station read what the terminal still holds
// before stop() closes it; while it runs, further calls change nothing.
void Modem::checkDone()
{
    if (!m_options.exitAfterBurst || !m_traffic.done() || !m_queue.isEmpty() || m_current ||
        !m_answers.isEmpty() || m_linger.isActive() || m_stopped)
        return;
    if (m_options.burst > 0)
        say(QStringLiteral("ombrel-sim: burst of %1 reports sent").arg(m_options.burst));
    m_linger.start(m_options.lingerMs);
}

} // namespace sim
