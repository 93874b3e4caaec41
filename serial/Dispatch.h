#pragma once
// DispatchCommEvent: turns each event of the serial component into received text for the receive
// path, a status text in the "Status" panel, or an error text with a beep and a prompt that lets
// the operator close the port.

#include "serial/MSComm.h"
#include "common/OperatorPrompts.h"
#include "common/StatusPanels.h"

#include <QString>

#include <functional>

// The message of an event code: a status text, an error text, or nothing (receive, send).
struct CommEventMessage
{
    enum Kind { None, Status, Error } kind = None;
    QString text;
};
CommEventMessage MessageForCommEvent(qint16 code);

inline const QString kCommPromptTitle = QStringLiteral("Click Cancel to quit, OK to ignore.");
// The status of CommEventCode::Disconnected: the station then waits for the device to return.
inline const QString kDeviceWaitText =
    QStringLiteral("Port device disconnected, waiting for it to return");

void DispatchCommEvent(CommEventSource& comm, StatusPanels& panels, OperatorPrompts& prompts,
                       const std::function<void(const QString&)>& showReceivedText);
