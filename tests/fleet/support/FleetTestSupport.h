#pragma once
// What the fleet tests share: the two kinds of store a behaviour suite runs against, waiting on a
// condition with the event loop running, and positions made as the ingest makes them.

#include "fleet/core/Log.h"
#include "fleet/store/Store.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTemporaryDir>
#include <QThread>

#include <functional>
#include <gtest/gtest.h>
#include <memory>

enum class StoreKind { Sqlite, Postgresql };

inline std::string storeKindName(const testing::TestParamInfo<StoreKind>& info)
{
    return info.param == StoreKind::Sqlite ? "Sqlite" : "Postgresql";
}

// A fresh, empty store of the given kind: an SQLite file in a temporary folder, or a new database
// on the process's private PostgreSQL server. The --db argument is in dbArgument.
struct TestStore
{
    QTemporaryDir dir;
    QString dbArgument;
    std::unique_ptr<fleet::Store> store;
};
// Null (and the test skipped) when the kind is not available on this machine.
std::unique_ptr<TestStore> makeTestStore(StoreKind kind);

// Runs the event loop until ready() or the deadline; the final value of ready().
inline bool waitFor(const std::function<bool()>& ready, int timeoutMs = 5000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!ready()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return true;
}

// The service's log lines while it lives, instead of standard error.
class LogCapture
{
public:
    LogCapture()
    {
        fleet::setLogSink([this](const QString& line) { lines.append(line); });
    }
    ~LogCapture() { fleet::setLogSink({}); }
    bool has(const QString& part) const { return count(part) > 0; }
    qsizetype count(const QString& part) const
    {
        qsizetype n = 0;
        for (const QString& line : lines)
            n += line.contains(part) ? 1 : 0;
        return n;
    }
    QStringList lines;
};

fleet::Position makePosition(int vehicle, const QDateTime& arrivalUtc, double lat = 60.39,
                             double lon = 5.32, const QString& station = QStringLiteral("s"));
