#include "fleet/core/Log.h"

#include <QElapsedTimer>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>

#include <cstdio>

namespace fleet {

namespace {

QMutex& lock()
{
    static QMutex m;
    return m;
}

std::function<void(const QString&)>& sink()
{
    static std::function<void(const QString&)> s;
    return s;
}

struct Repeats
{
    qint64 lastShownMs = 0;
    int heldBack = 0;
};

int g_repeatWindowMs = 10'000;

void qtMessage(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    if (type == QtDebugMsg || type == QtInfoMsg)
        return;
    static QMutex repeatsLock;
    static QHash<QString, Repeats> repeats;
    static QElapsedTimer clock;
    QString line;
    {
        QMutexLocker guard(&repeatsLock);
        if (!clock.isValid())
            clock.start();
        const qint64 now = clock.elapsed();
        if (repeats.size() > 256)
            repeats.clear(); // a bound on what is remembered; at worst a line shows again
        auto it = repeats.find(message);
        if (it != repeats.end() && now - it->lastShownMs < g_repeatWindowMs) {
            ++it->heldBack;
            return;
        }
        const int heldBack = it != repeats.end() ? it->heldBack : 0;
        repeats.insert(message, Repeats{now, 0});
        line = QStringLiteral("qt: %1").arg(message);
        if (heldBack > 0)
            line += QStringLiteral(" (%1 more like it held back)").arg(heldBack);
    }
    logLine(line);
    if (type == QtFatalMsg)
        std::abort();
}

} // namespace

void logLine(const QString& line)
{
    QMutexLocker guard(&lock());
    if (sink()) {
        sink()(line);
        return;
    }
    const QByteArray bytes = QStringLiteral("ombrel-fleet: %1\n").arg(line).toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fflush(stderr);
}

void setLogSink(std::function<void(const QString&)> s)
{
    QMutexLocker guard(&lock());
    sink() = std::move(s);
}

void routeQtMessages(int repeatWindowMs)
{
    g_repeatWindowMs = repeatWindowMs;
    qInstallMessageHandler(qtMessage);
}

} // namespace fleet
