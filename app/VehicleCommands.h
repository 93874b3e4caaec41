#pragma once
// The two commands of the "Vehicle Ops" menu: what the operator is asked, in order, and the frame
// that goes to the radio modem.
//   Poll Vehicle:  the vehicle number            -> "<vehicle>W\r\n"
//   Send Message:  the vehicle number, a message -> "<vehicle>m<message>\r\n"
// Each prompt offers the last answer to it. An empty answer (Cancel, or OK on nothing) ends the
// command with nothing to send, and the empty answer is the one remembered; a message command
// ended at its vehicle prompt leaves the last message as it was. Answers go out as typed.
// Station::send writes the frame (opening a closed port first) and restarts the connect clock.

#include "common/OperatorPrompts.h"

#include <QString>

#include <optional>

QString PollFrame(const QString& vehicle);
QString MessageFrame(const QString& vehicle, const QString& message);

// Ask for what the command needs, offering and then keeping the last answers (the window's
// LastVehicle and LastMessage); the frame to send, or nothing when an answer was empty.
std::optional<QString> AskPollFrame(OperatorPrompts& prompts, QString& lastVehicle);
std::optional<QString> AskMessageFrame(OperatorPrompts& prompts, QString& lastVehicle,
                                       QString& lastMessage);
