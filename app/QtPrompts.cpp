#include "app/QtPrompts.h"

#include <QApplication>
#include <QFontMetrics>
#include <QGridLayout>
#include <QInputDialog>
#include <QMessageBox>

namespace {

QMessageBox::StandardButton standardButton(MsgButton button)
{
    switch (button) {
    case MsgButton::Ok:
        return QMessageBox::Ok;
    case MsgButton::Cancel:
        return QMessageBox::Cancel;
    case MsgButton::Abort:
        return QMessageBox::Abort;
    case MsgButton::Retry:
        return QMessageBox::Retry;
    case MsgButton::Ignore:
        return QMessageBox::Ignore;
    }
    return QMessageBox::Ok;
}

QMessageBox::Icon standardIcon(MsgIcon icon)
{
    switch (icon) {
    case MsgIcon::None:
        return QMessageBox::NoIcon;
    case MsgIcon::Warning:
        return QMessageBox::Warning;
    case MsgIcon::Question:
        return QMessageBox::Question;
    case MsgIcon::Information:
        return QMessageBox::Information;
    case MsgIcon::Critical:
        return QMessageBox::Critical;
    }
    return QMessageBox::NoIcon;
}

// A message box is as wide as its text, and window managers cut a longer title short; some titles
// carry the instructions ("Click Cancel to quit, OK to ignore."), so the box is made wide enough
// for its whole title, in the bold face title bars commonly use, plus room for the frame's
// buttons.
void keepTitleReadable(QMessageBox& box)
{
    auto* grid = qobject_cast<QGridLayout*>(box.layout());
    if (!grid)
        return;
    QFont titleFont = box.font();
    titleFont.setBold(true);
    const int width = QFontMetrics(titleFont).horizontalAdvance(box.windowTitle()) + 160;
    grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Minimum),
                  grid->rowCount(), 0, 1, grid->columnCount());
}

} // namespace

QWidget* QtPrompts::parentWidget() const
{
    // Messages of start-up come before the main window is shown; they stand on their own then.
    return m_owner && m_owner->isVisible() ? m_owner : nullptr;
}

MsgButton QtPrompts::messageBox(const QString& text, const QList<MsgButton>& buttons, MsgIcon icon,
                                const QString& title, MsgButton defaultButton)
{
    QMessageBox box(standardIcon(icon), title.isEmpty() ? kAppTitle : title, text,
                    QMessageBox::NoButton, parentWidget());
    // Texts carry data (stored values, device paths, host names): never read them as markup.
    box.setTextFormat(Qt::PlainText);
    for (MsgButton b : buttons)
        box.addButton(standardButton(b));
    box.setDefaultButton(standardButton(defaultButton));
    // A box closed without a button counts as Cancel where there is one, else the default.
    box.setEscapeButton(buttons.contains(MsgButton::Cancel)
                            ? box.button(QMessageBox::Cancel)
                            : box.button(standardButton(defaultButton)));
    keepTitleReadable(box);
    box.exec();
    const auto clicked = box.standardButton(box.clickedButton());
    for (MsgButton b : buttons) {
        if (standardButton(b) == clicked)
            return b;
    }
    return buttons.contains(MsgButton::Cancel) ? MsgButton::Cancel : defaultButton;
}

QString QtPrompts::inputBox(const QString& prompt, const QString& title, const QString& defaultText)
{
    bool ok = false;
    const QString answer =
        QInputDialog::getText(parentWidget(), title.isEmpty() ? kAppTitle : title, prompt,
                              QLineEdit::Normal, defaultText, &ok);
    return ok ? answer : QString();
}

void QtPrompts::beep()
{
    QApplication::beep();
}
