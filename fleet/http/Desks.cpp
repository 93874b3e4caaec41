/*
 * Turns the text of a desks file into a list of desks and finds the desk that a presented token
 * belongs to. parseDesks() stops at the first bad field, so a caller gets the whole list or one
 * error with its line number. Because it refuses a token seen before, deskForToken() has at most
 * one desk to find in its lists.
 */
#include "fleet/http/Desks.h"

#include "fleet/http/RequestGuard.h"

#include <QSet>

#include <algorithm>

namespace fleet {

QString deskRightName(DeskRight right)
{
    return right == DeskRight::Dispatch ? QStringLiteral("dispatch") : QStringLiteral("view");
}

std::optional<DeskRight> deskRightFromName(QByteArrayView name)
{
    if (name == "view")
        return DeskRight::View;
    if (name == "dispatch")
        return DeskRight::Dispatch;
    return std::nullopt;
}

bool validDeskName(QByteArrayView name)
{
    return !name.isEmpty() && name.size() <= 32 && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '_' || c == '-';
    });
}

bool validToken(QByteArrayView token)
{
    // Starting at 0x21 shuts out the space and the control characters, ending at 0x7e shuts out
    // DEL and the bytes of non-ASCII UTF-8.
    return !token.isEmpty() && std::all_of(token.begin(), token.end(), [](char c) {
        return uchar(c) >= 0x21 && uchar(c) <= 0x7e && c != ';' && c != ',' && c != '"' &&
               c != '\\';
    });
}

Result<QList<Desk>> parseDesks(const QByteArray& content, const QString& file,
                               const QByteArray& viewToken)
{
    auto failure = [&](int line, const QString& text) {
        return Failure{ErrorCode::InvalidPropertyValue,
                       QStringLiteral("the desks file %1, line %2: %3").arg(file).arg(line).arg(text)};
    };
    QList<Desk> desks;
    QSet<QString> names;
    QList<QByteArray> tokens;
    const QList<QByteArray> lines = content.split('\n');
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const int number = int(i + 1);
        QByteArray line = lines[i];
        if (line.endsWith('\r'))
            line.chop(1);
        const QByteArray trimmed = line.trimmed();
        if (trimmed.isEmpty() || trimmed.startsWith('#'))
            continue;
        // simplified() shrinks runs of blanks to one space, so "Lobby   view      abc" splits into
        // exactly three fields. A remark after the token adds fields and fails the line.
        const QList<QByteArray> fields = trimmed.simplified().split(' ');
        if (fields.size() != 3)
            return failure(number, QStringLiteral("a desk is three fields: name, right (view or "
                                                  "dispatch) and token"));
        if (!validDeskName(fields[0]))
            return failure(number, QStringLiteral("a desk's name is 1 to 32 letters, digits, "
                                                  "dots, dashes or underscores"));
        const std::optional<DeskRight> right = deskRightFromName(fields[1]);
        if (!right)
            return failure(number, QStringLiteral("the right is view or dispatch"));
        if (!validToken(fields[2]))
            return failure(number, QStringLiteral("the token must be one word of printable "
                                                  "ASCII, without ; , \" or \\"));
        const QString name = QString::fromLatin1(fields[0]);
        // Case counts: North and north are two desks. The name "token" is reserved only when a
        // view token is given.
        if (names.contains(name) || (!viewToken.isEmpty() && name == kTokenDeskName))
            return failure(number, QStringLiteral("the desk %1 is named twice").arg(name));
        bool seen = !viewToken.isEmpty() && tokenEquals(fields[2], viewToken);
        // tokenEquals() stands left of || so that it runs for every earlier token, even after a
        // match.
        for (const QByteArray& t : std::as_const(tokens))
            seen = tokenEquals(fields[2], t) || seen;
        if (seen)
            return failure(number, !viewToken.isEmpty() && tokenEquals(fields[2], viewToken)
                                       ? QStringLiteral("this desk's token is the token file's")
                                       : QStringLiteral("this desk's token is another desk's"));
        names.insert(name);
        tokens.append(fields[2]);
        desks.append(Desk{name, *right, fields[2]});
    }
    // Appended last, once the loop has shown that no line uses its name or token. Without a view
    // token, a file of comments alone gives an empty list, not an error.
    if (!viewToken.isEmpty())
        desks.append(Desk{kTokenDeskName, DeskRight::View, viewToken});
    return desks;
}

std::optional<Desk> deskForToken(const QList<Desk>& desks, const QByteArray& token)
{
    std::optional<Desk> found;
    // The comparison comes before !found, so a match does not shorten the loop.
    for (const Desk& desk : desks)
        if (tokenEquals(token, desk.token) && !found)
            found = desk;
    return found;
}

} // namespace fleet
