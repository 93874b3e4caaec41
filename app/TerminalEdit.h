#pragma once
// txtTerm: the terminal text area of the main window, as a TerminalView.
//
// Every character written is kept as exactly one character of the text (CR, LF, BS and NUL
// included), so the receive path's bound and caret rules act on the text it wrote; LF and CR LF
// show as line breaks. The operator can click, select and type in it.

#include "TerminalView.h"

#include <QPlainTextEdit>

class TerminalEdit : public QPlainTextEdit, public TerminalView
{
    Q_OBJECT
public:
    explicit TerminalEdit(QWidget* parent = nullptr);

    QString text() const override;
    int length() const override;

    int selStart() const override;
    MaybeFailure setSelStart(int position) override;
    int selLength() const override;
    MaybeFailure setSelLength(int count) override;
    void setSelText(const QString& text) override;

    void removeLeading(int count) override;

    void setTextColour(const QColor& colour);
};
