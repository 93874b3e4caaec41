#pragma once
// Line assembly: cuts received pieces into completed lines.
//
// Each piece goes through a working copy on which the backspace rule acts: a BS removes itself and
// the character before it, and a BS with nothing before it (first in the copy, also after earlier
// removals) stands for "select the terminal's last character". Every CR left in the copy completes
// a line: the partial line carried from earlier pieces, the piece up to and including that CR, and
// an LF directly following the CR in the same piece. What comes after starts the next line. So a
// BS directly after a CR cancels that CR (no line), while the line data themselves stay unfiltered:
// BS, LF and CR are kept as received.
//
// A CR that is the last character of its piece may still be followed by its LF in the next piece
// (a UART delivers a report a few bytes per read). The line it completes is therefore held: the
// caller keeps it until the next piece, whose leading LF, if any, ends it (CompleteHeldLine), or
// until the line has been quiet for a while. A line ends with CR LF wherever the reads fell.
//
// The partial line is bounded at kMaxLineLength characters while no CR arrives, keeping the
// newest; a completed line is bounded the same way.

#include <QString>
#include <QStringList>

constexpr qsizetype kMaxLineLength = 32767;

struct AssembledPiece
{
    bool selectLast = false; // a BS reached the front of the working copy
    QStringList lines;       // the lines this piece completed, in order
    // The last line ends with the piece's last character, a CR: its LF may come next.
    bool lastLineHeld = false;
};

// lineBuffer carries the partial line from one piece to the next.
AssembledPiece AssembleLines(QString& lineBuffer, QStringView piece);

// Ends a held line with the next piece: an LF at the start of the piece belongs to the held line,
// as it would in one piece. Returns the rest of the piece.
QStringView CompleteHeldLine(QString& heldLine, QStringView piece);
