/*
 * Cuts the station's byte stream into frames and builds the modem's answer lines. feed() keeps an
 * unfinished frame between calls and passes each finished one to classifyFrame(). The answers send
 * what the operator typed through sanitized(), so it cannot add a line end or a field separator.
 */
#include "tools/sim/Frames.h"

namespace sim {

std::optional<int> Frame::vehicleNumber() const
{
    bool ok = false;
    const int n = vehicle.trimmed().toInt(&ok, 10);
    return ok ? std::optional<int>(n) : std::nullopt;
}

Frame classifyFrame(const QByteArray& body)
{
    Frame f;
    f.raw = body;
    // Looking for the "m" first makes "12mNOW" a message although it ends in "W".
    const qsizetype m = body.indexOf('m');
    if (m >= 0) {
        f.kind = Frame::Kind::Message;
        f.vehicle = body.first(m);
        f.text = body.sliced(m + 1);
    } else if (body.endsWith('W')) {
        f.kind = Frame::Kind::Poll;
        f.vehicle = body.first(body.size() - 1);
    }
    return f;
}

QList<Frame> FrameReader::feed(const QByteArray& bytes)
{
    QList<Frame> frames;
    for (const char c : bytes) {
        const bool lf = c == '\n';
        if (lf && m_afterCr) {
            m_afterCr = false;
            continue;
        }
        m_afterCr = c == '\r';
        if (c == '\r' || lf) {
            if (!m_buffer.isEmpty() && !m_overflow)
                frames.append(classifyFrame(m_buffer));
            m_buffer.clear();
            m_overflow = false;
            continue;
        }
        // An overlong frame is dropped whole, up to its line end.
        if (m_overflow || m_buffer.size() >= kMaxFrame) {
            // The 4097th byte counts the 4096 held and itself; the buffer is empty from then on,
            // so each further byte adds 1.
            m_dropped += m_buffer.size() + 1;
            m_buffer.clear();
            m_overflow = true;
            continue;
        }
        m_buffer.append(c);
    }
    return frames;
}

QByteArray sanitized(const QByteArray& text)
{
    QByteArray out = text;
    for (char& c : out) {
        // Where char is signed, bytes from 0x80 up would compare as below 0x20 and turn into "?".
        const auto u = static_cast<unsigned char>(c);
        if (c == '|')
            c = '/';
        else if (u < 0x20 || u == 0x7F)
            c = '?';
    }
    return out;
}

QByteArray ackLine(const Frame& frame)
{
    return "ACK " + sanitized(frame.vehicle.trimmed()) + ' ' + sanitized(frame.text) + "\r\n";
}

QByteArray nakLine(const Frame& frame)
{
    return "NAK " + sanitized(frame.vehicle.trimmed()) + " no such vehicle\r\n";
}

} // namespace sim
