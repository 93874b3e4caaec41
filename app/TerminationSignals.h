#pragma once
// SIGTERM, SIGINT and SIGHUP (systemctl stop, Ctrl+C in a terminal, logout) as a Qt signal on the
// event thread.
//
// A signal handler may do next to nothing safely, so it only writes the signal's number into a
// pipe; a socket notifier on the pipe's other end raises received() from whatever event loop runs
// at that moment, a message box's own loop included. The station then ends itself in order
// instead of by the default action, which would leave the serial device in raw mode at the
// station's speed. A signal that the station was started with ignored (nohup, a shell's background
// job) stays ignored. One instance at a time; its destructor puts the earlier actions back.

#include <QObject>
#include <QString>

#include <csignal>
#include <iterator>

class QSocketNotifier;

class TerminationSignals : public QObject
{
    Q_OBJECT
public:
    explicit TerminationSignals(QObject* parent = nullptr);
    ~TerminationSignals() override;

    // Why the signals could not be taken over (no pipe, sigaction failed); empty when they were.
    QString errorString() const { return m_error; }

signals:
    void received(int signalNumber);

private:
    void drain();

    static constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

    int m_pipe[2] = {-1, -1};
    struct sigaction m_previous[std::size(kSignals)] = {};
    bool m_taken[std::size(kSignals)] = {};
    QSocketNotifier* m_notifier = nullptr;
    QString m_error;
};

// Ends the process at once with exit code 0: no destructor and no event loop runs any more, so
// no handler waiting in a modal box goes on with a default answer. Standard streams are flushed
// first; the station's files are closed after every record and need nothing.
[[noreturn]] void ExitProcessNow();
