#include "TerminalEdit.h"

// Placeholder bodies: the real terminal widget replaces these.
TerminalEdit::TerminalEdit(QWidget* parent) : QPlainTextEdit(parent) {}
QString TerminalEdit::text() const { return toPlainText(); }
int TerminalEdit::length() const { return int(toPlainText().size()); }
int TerminalEdit::selStart() const { return 0; }
MaybeFailure TerminalEdit::setSelStart(int) { return std::nullopt; }
int TerminalEdit::selLength() const { return 0; }
MaybeFailure TerminalEdit::setSelLength(int) { return std::nullopt; }
void TerminalEdit::setSelText(const QString&) {}
void TerminalEdit::removeLeading(int) {}
void TerminalEdit::setTextColour(const QColor&) {}
