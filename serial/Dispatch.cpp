#include "Dispatch.h"

// Placeholder bodies: the real dispatch replaces these.
CommEventMessage MessageForCommEvent(qint16) { return {}; }
void MSComm1_OnComm(CommEventSource&, StatusPanels&, OperatorPrompts&,
                    const std::function<void(const QString&)>&) {}
