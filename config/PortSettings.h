#pragma once
// Applying the stored port settings at start-up and storing the component's values after the
// properties dialog changed them. Section "Properties", keys "Settings", "CommPort",
// "Handshaking" and "Echo".

#include "Failure.h"
#include "MSComm.h"
#include "OperatorPrompts.h"
#include "SettingsStore.h"

#include <QString>

inline const QString kPropertiesSection = QStringLiteral("Properties");

// The fields of a settings text, located by counting from its end.
struct SettingsFields
{
    QString speed;
    QString parity;
    QString dataBits;
    QString stopBits;
};
SettingsFields SplitSettingsText(const QString& settings);

// Runs inside the caller's continue-on-failure mode: failures go into lastError, which is not
// cleared here. Returns false when start-up must stop (the reason has been shown).
bool ApplyStoredPortSettings(SettingsStore& store, MSComm& comm, bool& echoSetting,
                             LastError& lastError, OperatorPrompts& prompts);

void SavePortSettings(SettingsStore& store, const MSComm& comm, bool echoSetting);
