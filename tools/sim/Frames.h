#pragma once
// What the station sends to the modem, cut into frames, and what the modem answers.
//
// The station writes two frames, each ended by CR LF: a poll, the vehicle text and a capital "W"
// ("12W"), and a message, the vehicle text, a small "m" and the message text ("12mHI"). The
// vehicle text is whatever the operator typed. The reader cuts frames at every CR or LF (an LF
// straight after a CR belongs to that CR, so CR LF ends one frame) and ignores empty ones. A frame
// with an "m" is a message: the vehicle is the text before the first "m", the message everything
// after it. Otherwise a frame ending in "W" is a poll of the text before that "W". Anything else is
// an unknown frame.
//
// The answers never contain a "|", so the station can never take one for a position report:
//   ACK <vehicle> <text> CR LF        a message was delivered
//   NAK <vehicle> no such vehicle CR LF  poll or message for a vehicle not in the fleet
// In both, "|" becomes "/" and control characters become "?".

#include <QByteArray>
#include <QList>

#include <optional>

namespace sim {

struct Frame
{
    enum class Kind { Poll, Message, Unknown };
    Kind kind = Kind::Unknown;
    QByteArray vehicle; // as typed by the operator
    QByteArray text;    // the message; empty for a poll
    QByteArray raw;     // the whole frame without its line end

    // The vehicle text without surrounding blanks, read as a decimal number.
    std::optional<int> vehicleNumber() const;
};

Frame classifyFrame(const QByteArray& body);

class FrameReader
{
public:
    // A frame longer than this is dropped up to its line end (counted in droppedBytes()).
    static constexpr qsizetype kMaxFrame = 4096;

    // The frames completed by these bytes, in order. Bytes after the last line end wait for more.
    QList<Frame> feed(const QByteArray& bytes);
    QByteArray pending() const { return m_buffer; }
    qsizetype droppedBytes() const { return m_dropped; }

private:
    QByteArray m_buffer;
    bool m_afterCr = false;
    bool m_overflow = false;
    qsizetype m_dropped = 0;
};

QByteArray ackLine(const Frame& frame);
QByteArray nakLine(const Frame& frame);

// A text safe to print or to send back: "|" becomes "/", control characters "?".
QByteArray sanitized(const QByteArray& text);

} // namespace sim
