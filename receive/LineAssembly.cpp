#include "receive/LineAssembly.h"

#include <vector>

namespace {

constexpr QChar kBS(8);
constexpr QChar kLF(10);
constexpr QChar kCR(13);

void keepNewest(QString& text)
{
    if (text.size() > kMaxLineLength)
        text.remove(0, text.size() - kMaxLineLength);
}

} // namespace

AssembledPiece AssembleLines(QString& lineBuffer, QStringView piece)
{
    AssembledPiece result;

    // The working copy as the positions in the piece of the characters still in it. The LF pass
    // that follows the backspace rule only removes LFs, which complete nothing, so only the CRs
    // left in the copy matter; but a BS may take any character, LFs included (CR LF BS keeps the
    // CR).
    std::vector<qsizetype> copy;
    copy.reserve(size_t(piece.size()));
    for (qsizetype i = 0; i < piece.size(); ++i) {
        if (piece[i] != kBS)
            copy.push_back(i);
        else if (copy.empty())
            result.selectLast = true;
        else
            copy.pop_back();
    }

    qsizetype lineStart = 0; // where the unfinished part of the piece begins
    for (const qsizetype i : copy) {
        if (piece[i] != kCR)
            continue;
        qsizetype end = i + 1;
        if (end < piece.size() && piece[end] == kLF)
            ++end;
        QString line = lineBuffer;
        line += piece.mid(lineStart, end - lineStart);
        keepNewest(line);
        result.lines.push_back(std::move(line));
        lineBuffer.clear();
        lineStart = end;
        result.lastLineHeld = i + 1 == piece.size();
    }
    lineBuffer += piece.mid(lineStart);
    keepNewest(lineBuffer);
    return result;
}

QStringView CompleteHeldLine(QString& heldLine, QStringView piece)
{
    if (heldLine.isEmpty() || !piece.startsWith(kLF))
        return piece;
    heldLine += kLF;
    keepNewest(heldLine);
    return piece.mid(1);
}
