#pragma once
// Desks: who may change something through the dashboard. Each desk has a name, a right and a
// token; the token is presented as the dashboard's token is (?token= once, then the cookie, or
// Authorization: Bearer), and names the desk. A `view` desk reads; a `dispatch` desk may also
// send commands and change what the dashboard keeps (fences, acknowledgements).
//
// The desks file (--desks FILE, a secret file: see fleet/core/SecretFile.h) holds one desk a line:
//   # comment
//   North   dispatch  n0rth-t0ken
//   Lobby   view      l0bby-t0ken
// fields separated by blanks; a line that is not three fields, a right other than view or
// dispatch, a name or token of characters outside their sets, or a name or token seen before
// stops the start with its line number.

#include "common/Failure.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

namespace fleet {

enum class DeskRight { View, Dispatch };

QString deskRightName(DeskRight right);
std::optional<DeskRight> deskRightFromName(QByteArrayView name);

struct Desk
{
    QString name;
    DeskRight right = DeskRight::View;
    QByteArray token;
};

// The desk that --token-file's token stands for beside a desks file.
inline const QString kTokenDeskName = QStringLiteral("token");
// The desk of the page on this machine without desks (--local-dispatch on loopback).
inline const QString kLocalDeskName = QStringLiteral("local");

// A desk's name: 1 to 32 of A-Z a-z 0-9 . _ - (it is shown to the station's operator and kept in
// the command log).
bool validDeskName(QByteArrayView name);
// A token: one word of printable ASCII without ; , " or \ (it travels in a cookie).
bool validToken(QByteArrayView token);

// The desks of a desks file's content; `file` names it in messages. viewToken, when not empty,
// becomes a `view` desk named "token" (--token-file beside --desks); it too must differ from
// every desk's token.
Result<QList<Desk>> parseDesks(const QByteArray& content, const QString& file,
                               const QByteArray& viewToken = {});

// The desk whose token this is, comparing with every desk's token in time that does not depend
// on which one matches or where a wrong one differs.
std::optional<Desk> deskForToken(const QList<Desk>& desks, const QByteArray& token);

} // namespace fleet
