#pragma once
// The connect clock's text in the "ConnectTime" panel: the time since the connection started as
// "hh:mm:ss " (two digits each, a blank after the seconds). It counts what the local clock shows,
// so a clock change (summer time, a clock set by hand) moves it by the same amount; a clock set
// back before the start shows zero, whole days are dropped, and parts of a second do not count.

#include <QDateTime>
#include <QString>

QString ConnectClockText(const QDateTime& start, const QDateTime& now);
