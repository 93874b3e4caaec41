#pragma once
// The port settings between runs: applying the stored values to the component at start-up, and
// storing the component's values after the properties dialog changed them. Section "Properties",
// keys "Settings", "CommPort", "Handshaking" and "Echo".

#include "common/Failure.h"
#include "serial/MSComm.h"
#include "common/OperatorPrompts.h"
#include "config/SettingsStore.h"

#include <QString>

inline const QString kPropertiesSection = QStringLiteral("Properties");
inline const QString kKeySettings = QStringLiteral("Settings");
inline const QString kKeyCommPort = QStringLiteral("CommPort");
inline const QString kKeyHandshaking = QStringLiteral("Handshaking");
inline const QString kKeyEcho = QStringLiteral("Echo");

// The fields of a settings text, located by counting from its end: with L its length and k = 2
// when it holds a "." anywhere (stop bits "1.5"), else 0, the speed is the first L - k - 6
// characters, the parity letter sits at L - k - 4, the data bits at L - k - 2 (counting from 1),
// and the stop bits are the last k + 1 characters. 115200,n,8,1.5 gives 115200, n, 8 and 1.5.
// A field that falls outside a text too short for the form comes back empty.
struct SettingsFields
{
    QString speed;
    QString parity;
    QString dataBits;
    QString stopBits;
};
SettingsFields SplitSettingsText(const QString& settings);

// Runs inside the caller's continue-on-failure mode: failures go into lastError, which is not
// cleared here, so the two tests below also see failures from before the call. Returns false when
// start-up must stop; the reason has then been shown with the warning icon.
//  1. "Settings", when not empty, is written to the component; then a set lastError stops.
//  2. "CommPort", when not empty, is converted and written; nothing is tested.
//  3. "Handshaking", when not empty, is converted and written; then a set lastError stops.
//  4. "Echo" converted to a truth value sets echoSetting; an unreadable one leaves it alone.
bool ApplyStoredPortSettings(SettingsStore& store, MSComm& comm, bool& echoSetting,
                             LastError& lastError, OperatorPrompts& prompts);

// Writes the component's current Settings, CommPort and Handshaking, then "True"/"False" for the
// echo switch. A write that fails is lost; nothing is shown.
void SavePortSettings(SettingsStore& store, const MSComm& comm, bool echoSetting);
