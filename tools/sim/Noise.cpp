/*
 * Turns finished report lines into the writes that carry them, with seeded random disorder added.
 * shape walks the reports in order, puts junk from junkLine ahead of some, and hands each write to
 * appendSplit, which may cut it into parts with short gaps. Junk and reports go there in separate
 * calls, so they never share a write. The draws come from one generator, so an added or reordered
 * draw shifts the later ones for the same seed.
 */
#include "tools/sim/Noise.h"

#include <QStringList>

#include <algorithm>
#include <iterator>

namespace sim {

NoiseKinds NoiseKinds::standard()
{
    NoiseKinds k;
    k.junk = k.split = k.bundle = k.backspace = true;
    return k;
}

// Names add up and repeats do no harm. An empty list gives a value with nothing set, which is a
// valid result, unlike the nullopt of an unknown name; matching is case-sensitive.
std::optional<NoiseKinds> NoiseKinds::parse(const QString& list, QString* error)
{
    NoiseKinds k;
    for (const QString& raw : list.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QString name = raw.trimmed();
        if (name == QLatin1String("all")) {
            // Replacing k loses no earlier name, since these four and bundleReports cover every
            // kind.
            k = standard();
            k.bundleReports = true;
        } else if (name == QLatin1String("junk")) {
            k.junk = true;
        } else if (name == QLatin1String("split")) {
            k.split = true;
        } else if (name == QLatin1String("bundle")) {
            k.bundle = true;
        } else if (name == QLatin1String("backspace")) {
            k.backspace = true;
        } else if (name == QLatin1String("bundle-reports")) {
            k.bundleReports = true;
        } else {
            if (error)
                *error = QStringLiteral("unknown noise kind \"%1\" (known: junk, split, bundle, "
                                        "backspace, bundle-reports, all)")
                             .arg(name);
            return std::nullopt;
        }
    }
    return k;
}

NoiseShaper::NoiseShaper(NoiseKinds kinds, quint64 seed) : m_kinds(kinds), m_rng(seed) {}

QByteArray NoiseShaper::junkLine()
{
    // An entry may hold any number of bars except six, which could pass for a report; those here
    // have none, two, five or seven.
    static const char* const chatter[] = {
        "RING",     "NO CARRIER", "OK",        "ATZ",    "CONNECT 9600",
        "+++",      "ERROR",      "12|5|6039", "|||||",  "a|b|c|d|e|f|g|h",
        "7|||||||", "",           "BUSY",      "AT+CSQ", "3|0|6039000|532000|A|S3",
    };
    QByteArray text;
    // With 15 entries the draw runs from 0 to 17: 0 to 14 pick an entry, 15 the RSSI line, 16 and
    // 17 garbage.
    const int pick = m_rng.below(int(std::size(chatter)) + 3);
    if (pick < int(std::size(chatter))) {
        text = chatter[pick];
    } else if (pick == int(std::size(chatter))) {
        text = "RSSI -" + QByteArray::number(60 + m_rng.below(50)) + " dBm";
    } else {
        // Line garbage: printable ASCII and Latin-1 letters, never a bar.
        const int length = 3 + m_rng.below(30);
        for (int i = 0; i < length; ++i) {
            char c =
                m_rng.chance(0.2) ? char(0xC0 + m_rng.below(0x40)) : char(0x20 + m_rng.below(0x5F));
            text += c == '|' ? '!' : c;
        }
    }
    if (m_kinds.backspace && !text.isEmpty() && m_rng.chance(0.5)) {
        // A typo put right: one wrong character and a BS after an ordinary character.
        const int at = 1 + m_rng.below(int(text.size()));
        // The position is at least 1, so the pair never opens the line: RING with at 2 becomes RI,
        // x, BS, NG.
        text.insert(at, QByteArray("x\b"));
    }
    return text + "\r\n";
}

void NoiseShaper::appendSplit(QList<Chunk>& out, const QByteArray& bytes, int reports)
{
    if (!m_kinds.split || bytes.size() < 2 || !m_rng.chance(0.3)) {
        out.append({bytes, 0, reports});
        return;
    }
    QList<qsizetype> cuts;
    const qsizetype crlf = bytes.size() - 1; // between the last CR and its LF
    if (bytes.endsWith("\r\n") && m_rng.chance(0.3))
        cuts.append(crlf);
    // One or two cuts in total: after a CR LF cut 0 or 1 more are drawn, otherwise 1 or 2. A
    // repeated position is dropped, so fewer may remain.
    const int more = 1 + m_rng.below(2) - int(cuts.size());
    for (int i = 0; i < more; ++i) {
        qsizetype at = 1 + m_rng.below(int(bytes.size() - 1));
        // A write must never start with a BS: it would act on the station's terminal.
        if (bytes[at] == '\b')
            ++at;
        if (at < bytes.size() && !cuts.contains(at))
            cuts.append(at);
    }
    // The slices below need rising positions, or at - from could turn negative.
    std::sort(cuts.begin(), cuts.end());
    qsizetype from = 0;
    for (const qsizetype at : cuts) {
        out.append({bytes.sliced(from, at - from), 0, 0});
        from = at;
    }
    // Only the last part carries the count, since a report is complete once its end is written.
    out.append({bytes.sliced(from), 0, reports});
    // Every part after the first waits a little, so the station reads the parts apart.
    for (qsizetype i = out.size() - qsizetype(cuts.size()); i < out.size(); ++i)
        out[i].gapMs = 5 + m_rng.below(15);
}

QList<Chunk> NoiseShaper::shape(const QList<QByteArray>& reportLines)
{
    QList<Chunk> out;
    qsizetype i = 0;
    while (i < reportLines.size()) {
        if (m_kinds.junk && m_rng.chance(0.35)) {
            QByteArray junk = junkLine();
            if (m_kinds.bundle && m_rng.chance(0.5)) {
                const int extra = 1 + m_rng.below(3);
                for (int k = 0; k < extra; ++k)
                    junk += junkLine();
            }
            appendSplit(out, junk, 0);
        }
        // Advancing i here lets the bundle start at the next report; near the end of the list it
        // just comes out shorter.
        QByteArray reports = reportLines[i++];
        int count = 1;
        if (m_kinds.bundleReports && m_rng.chance(0.4)) {
            const int extra = 1 + m_rng.below(2);
            for (int k = 0; k < extra && i < reportLines.size(); ++k, ++i, ++count)
                reports += reportLines[i];
        }
        appendSplit(out, reports, count);
    }
    return out;
}

} // namespace sim
