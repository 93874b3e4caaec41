#pragma once
// The operator's prompts on screen: QMessageBox, QInputDialog and the system beep. A message box
// without a title of its own carries the application title.

#include "common/OperatorPrompts.h"

class QWidget;

class QtPrompts final : public OperatorPrompts
{
public:
    explicit QtPrompts(QWidget* owner = nullptr) : m_owner(owner) {}
    void setOwner(QWidget* owner) { m_owner = owner; }

    MsgButton messageBox(const QString& text, const QList<MsgButton>& buttons, MsgIcon icon,
                         const QString& title, MsgButton defaultButton) override;
    QString inputBox(const QString& prompt, const QString& title,
                     const QString& defaultText) override;
    void beep() override;

private:
    QWidget* parentWidget() const;
    QWidget* m_owner;
};
