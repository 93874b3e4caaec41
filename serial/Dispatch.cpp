/*
 * Acts on the code of the latest serial event. Received bytes leave at once through the callback;
 * any other code is mapped to a message whose kind decides how far it travels: None stops there,
 * Status ends at the panel, Error goes on to a beep and a prompt. The mapping touches nothing
 * outside itself, and the one change made to the port is closing it, when the operator answers
 * Cancel.
 */
#include "serial/Dispatch.h"

CommEventMessage MessageForCommEvent(qint16 code)
{
    using Kind = CommEventMessage::Kind;
    switch (code) {
    case CommEventCode::Send:
    // Send has no branch in DispatchCommEvent, so this empty message is what keeps it silent.
    case CommEventCode::Receive:
        return {Kind::None, {}};
    case CommEventCode::Cts:
        return {Kind::Status, QStringLiteral("Change in CTS Detected")};
    case CommEventCode::Dsr:
        return {Kind::Status, QStringLiteral("Change in DSR Detected")};
    case CommEventCode::Cd:
        return {Kind::Status, QStringLiteral("Change in CD Detected")};
    case CommEventCode::Ring:
        return {Kind::Status, QStringLiteral("The Phone is Ringing")};
    case CommEventCode::Eof:
        return {Kind::Status, QStringLiteral("End of File Detected")};
    case CommEventCode::Break:
        return {Kind::Error, QStringLiteral("Break Received")};
    case CommEventCode::CtsTimeout:
        return {Kind::Error, QStringLiteral("CTS Timeout")};
    case CommEventCode::DsrTimeout:
        return {Kind::Error, QStringLiteral("DSR Timeout")};
    case CommEventCode::Frame:
        return {Kind::Error, QStringLiteral("Framing Error")};
    case CommEventCode::Overrun:
        return {Kind::Error, QStringLiteral("Overrun Error")};
    case CommEventCode::CdTimeout:
        return {Kind::Error, QStringLiteral("Carrier Detect Timeout")};
    case CommEventCode::RxOver:
        return {Kind::Error, QStringLiteral("Receive Buffer Overflow")};
    case CommEventCode::RxParity:
        return {Kind::Error, QStringLiteral("Parity Error")};
    case CommEventCode::TxFull:
        return {Kind::Error, QStringLiteral("Transmit Buffer Full")};
    case CommEventCode::Dcb:
        return {Kind::Error, QStringLiteral("Error retrieving DCB")};
    case CommEventCode::Disconnected:
        // No prompt: a box per unplug would pile up on an unattended desk. The window waits for
        // the device to return.
        return {Kind::Status, kDeviceWaitText};
    // A code without a case counts as an error, so the operator is asked about it instead of the
    // event vanishing.
    default:
        return {Kind::Error, QStringLiteral("Unknown error or event")};
    }
}

void DispatchCommEvent(CommEventSource& comm, StatusPanels& panels, OperatorPrompts& prompts,
                       const std::function<void(const QString&)>& showReceivedText)
{
    // Everything this event needs is read before anything can yield: a prompt below lets further
    // events run to completion on top of this one.
    const qint16 code = comm.CommEvent();
    if (code == CommEventCode::Receive) {
        // Input is called even without a callback, because it empties the receive buffer and lets
        // reading resume after the buffer has filled. Latin-1 turns each byte into one character,
        // so a block that ends anywhere cannot split one.
        const QString text = QString::fromLatin1(comm.Input());
        if (showReceivedText)
            showReceivedText(text);
        return;
    }
    const CommEventMessage message = MessageForCommEvent(code);
    if (message.kind == CommEventMessage::None)
        return;
    // The panel is set before the prompt, so Frame already shows "Status: Framing Error" while the
    // operator decides.
    panels.setPanelText(kPanelStatus, QStringLiteral("Status: ") + message.text);
    if (message.kind == CommEventMessage::Status)
        return;
    prompts.beep();
    const MsgButton answer = prompts.messageBox(message.text, {MsgButton::Ok, MsgButton::Cancel},
                                                MsgIcon::None, kCommPromptTitle, MsgButton::Ok);
    // An event handled during the prompt may have closed the port already; closing it again then
    // does nothing.
    if (answer == MsgButton::Cancel)
        comm.setPortOpen(false);
}
