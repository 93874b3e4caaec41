#pragma once
// Looking up the addresses a host name stands for, without making the event thread wait.
//
// A resolver that does not answer would otherwise freeze the window and the serial reads for its
// whole timeout, long enough at 9600 baud for the driver's buffer to overflow. The redirect dialog
// asks through this interface, so that tests can hold an answer back or give it late.
//
// lookUp() returns at once. The answer comes later, on the event thread, and never once the
// context object is gone: a dialog closed meanwhile is simply not told.

#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>

struct HostAddresses
{
    QList<QHostAddress> addresses; // empty when nothing was found
    QString errorString;           // why nothing was found; empty when the look-up succeeded
};

class HostLookup
{
public:
    using Answer = std::function<void(const HostAddresses&)>;

    virtual ~HostLookup() = default;
    virtual void lookUp(const QString& name, QObject* context, Answer answer) = 0;
};

// The system's resolver, through QHostInfo::lookupHost (its own thread).
class SystemHostLookup final : public HostLookup
{
public:
    void lookUp(const QString& name, QObject* context, Answer answer) override;
};
