#pragma once
// The station's only ways of asking or telling the operator something: modal message boxes, modal
// input boxes and the system beep. Handlers reach them through this interface so that they can be
// tested without a screen; the window provides the real ones (QMessageBox, QInputDialog).
//
// A message box is modal: while it is open the event loop keeps running, so serial events, timer
// ticks and (during the shutdown wait) menu commands are handled before the call returns.

#include <QList>
#include <QString>

inline const QString kAppTitle = QStringLiteral("Velmarin Ombrel");

enum class MsgIcon { None, Warning, Question, Information, Critical };
enum class MsgButton { Ok, Cancel, Abort, Retry, Ignore };

class OperatorPrompts
{
public:
    virtual ~OperatorPrompts() = default;

    // Shows a modal message box and returns the button chosen. Closing the box without a button
    // counts as the escape button (Cancel where there is one; otherwise the default button).
    virtual MsgButton messageBox(const QString& text, const QList<MsgButton>& buttons,
                                 MsgIcon icon, const QString& title,
                                 MsgButton defaultButton) = 0;

    // Shows a modal input box; Cancel gives the empty text.
    virtual QString inputBox(const QString& prompt, const QString& title,
                             const QString& defaultText) = 0;

    virtual void beep() = 0;

    // The common case: a description with the warning icon, an OK button and the app title.
    void warn(const QString& text)
    {
        messageBox(text, {MsgButton::Ok}, MsgIcon::Warning, kAppTitle, MsgButton::Ok);
    }
};
