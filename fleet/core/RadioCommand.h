#pragma once
// A command a desk sends to a vehicle through a station: a poll, or a text message. Outside input
// that becomes bytes on the radio line, so it is checked here before anything is sent, by the
// same rules the station applies on its own side:
// - the vehicle: an optional "-" then 1 to 5 ASCII digits (no blanks, no "+"), -32768..32767,
//   sent as its plain decimal digits ("007" is 7, "-0" is 0);
// - the text (messages only; a poll has none): 1 to 160 characters, each U+0020..U+007E or
//   U+00A0..U+00FF (the line's 8-bit code page without C0, DEL and C1: a CR or LF would start a
//   second frame).

#include <QString>

#include <optional>

namespace fleet {

enum class CommandKind { Poll, Message };

QString commandKindName(CommandKind kind);
std::optional<CommandKind> commandKindFromName(const QString& name);

constexpr int kMaxMessageText = 160;

// The vehicle as the frame carries it, or none with `why` (the reason the station gives too).
std::optional<int> checkedVehicle(const QString& text, QString* why);

// Empty when the text suits the kind, else the reason ("text has a control character", ...).
QString textRefusal(CommandKind kind, const QString& text);

} // namespace fleet
