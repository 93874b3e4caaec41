#pragma once
// What a screen reader gets of the terminal: the text as its lines read on the screen. A CR shows
// as nothing and so does an LF right after CR LF (the screen's invisible stand-ins for them are
// not read out); every other LF ends a line. Offsets count these shown characters; the caret and
// the selection are the terminal's own, mapped to and from them.

#include <QAccessibleWidget>

class TerminalScreen;

class TerminalAccessible : public QAccessibleWidget, public QAccessibleTextInterface
{
public:
    explicit TerminalAccessible(TerminalScreen* screen);

    // Makes the accessibility layer use this interface for every TerminalScreen (once per
    // process).
    static void install();

    // True when the character at position of the text shows as nothing.
    static bool showsAsNothing(const QString& text, int position);
    // The shown characters before position of the text.
    static int shownOffset(const QString& text, int position);

    void* interface_cast(QAccessible::InterfaceType type) override;
    QAccessible::State state() const override;
    QString text(QAccessible::Text kind) const override;

    void selection(int selectionIndex, int* startOffset, int* endOffset) const override;
    int selectionCount() const override;
    void addSelection(int startOffset, int endOffset) override;
    void removeSelection(int selectionIndex) override;
    void setSelection(int selectionIndex, int startOffset, int endOffset) override;
    int cursorPosition() const override;
    void setCursorPosition(int position) override;
    QString text(int startOffset, int endOffset) const override;
    int characterCount() const override;
    QRect characterRect(int offset) const override;
    int offsetAtPoint(const QPoint& point) const override;
    void scrollToSubstring(int startIndex, int endIndex) override;
    QString attributes(int offset, int* startOffset, int* endOffset) const override;

private:
    TerminalScreen* screen() const;
    QString shownText() const;
    int offsetOf(int position) const; // shown characters before position of the text
    int positionOf(int offset) const; // position of the text where shown character offset stands
};
