#include "PortSettings.h"

// Placeholder bodies: the real operations replace these.
SettingsFields SplitSettingsText(const QString&) { return {}; }
bool ApplyStoredPortSettings(SettingsStore&, MSComm&, bool&, LastError&, OperatorPrompts&) { return true; }
void SavePortSettings(SettingsStore&, const MSComm&, bool) {}
