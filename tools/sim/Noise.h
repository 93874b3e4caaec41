#pragma once
// Shapes outgoing report lines into the writes the modem makes, adding the disorder of a real
// radio link when asked:
//   junk            lines that are not reports: modem chatter, garbage, lines with fewer or more
//                   than six bars, empty lines; each ends with CR LF
//   split           a line (report or junk) spread over two or three writes a little apart,
//                   sometimes cut between its CR and its LF
//   bundle          several junk lines in one write
//   backspace       junk lines with a typo corrected by a BS (a character and a BS inside the line)
//   bundle-reports  several reports in one write (not in the default set: a station that cuts a
//                   read only at its first CR sees such a write as one line with 12 bars)
// Guarantees that keep every report whole for a station: a junk line never holds exactly six
// bars and always ends with CR; a BS always follows an ordinary character of its own line, never
// a CR or LF and never the start of a write; junk never shares a write with a report.

#include "tools/sim/Rng.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

namespace sim {

struct NoiseKinds
{
    bool junk = false;
    bool split = false;
    bool bundle = false;
    bool backspace = false;
    bool bundleReports = false;

    // junk, split, bundle and backspace.
    static NoiseKinds standard();
    // A comma-separated list of the names above, or "all"; nullopt (and error set) for an
    // unknown name.
    static std::optional<NoiseKinds> parse(const QString& list, QString* error);
    bool any() const { return junk || split || bundle || backspace || bundleReports; }
};

// One write. gapMs: how long after the previous write this one should go out at the earliest.
struct Chunk
{
    QByteArray bytes;
    int gapMs = 0;
    int reports = 0; // report lines that end in this chunk
};

class NoiseShaper
{
public:
    NoiseShaper(NoiseKinds kinds, quint64 seed);

    // The writes that carry these report lines, in order, with noise between and inside them.
    QList<Chunk> shape(const QList<QByteArray>& reportLines);
    // One line that is not a report, ending with CR LF.
    QByteArray junkLine();

private:
    void appendSplit(QList<Chunk>& out, const QByteArray& bytes, int reports);

    NoiseKinds m_kinds;
    Rng m_rng;
};

} // namespace sim
