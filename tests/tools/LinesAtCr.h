#pragma once
// How a reader that cuts its input at every CR sees the simulator's bytes: the lines, with the LF
// that follows a CR taken off the front of the next line; and the report lines among them.

#include <QByteArray>
#include <QList>

inline QList<QByteArray> linesCutAtCr(const QByteArray& bytes)
{
    QList<QByteArray> lines;
    for (QByteArray line : bytes.split('\r')) {
        while (line.startsWith('\n'))
            line.remove(0, 1);
        lines.append(line);
    }
    return lines;
}

inline QList<QByteArray> reportsIn(const QByteArray& bytes)
{
    QList<QByteArray> reports;
    for (const QByteArray& line : linesCutAtCr(bytes)) {
        if (line.count('|') == 6)
            reports.append(line);
    }
    return reports;
}
