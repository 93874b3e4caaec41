#pragma once
// Files that hold a secret (the dashboard's token, the database's password): as ssh does for its
// keys, a file that other users can change is refused, and one they can read is taken with a
// warning that names its mode and the fix. Refusing readable ones too is the next step.

#include "common/Failure.h"

#include <QByteArray>
#include <QString>

namespace fleet {

// The file's first line, without its line end. what names the secret in messages ("token file").
// warning: set when the file is readable by others.
Result<QByteArray> readSecretFile(const QString& path, const QString& what, QString* warning);

// The whole file (at most 64 KiB), under the same rules: for secret files of several lines (the
// desks file, one desk and its token a line).
Result<QByteArray> readSecretFileContent(const QString& path, const QString& what,
                                         QString* warning);

// Overwrites, in the process's own argument memory, any password in a --db URL (what ps and
// /proc/PID/cmdline show), after the caller has taken its own copy of the arguments. True when
// there was one.
bool hidePasswordsInArguments(int argc, char** argv);

} // namespace fleet
