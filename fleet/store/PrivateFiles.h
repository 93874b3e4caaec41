#pragma once
// The store holds where people were: its folder and file are private to the service's user
// whatever the umask (SQLite gives its -wal and -shm files the mode of the store's file).

#include "common/Failure.h"

#include <QString>

namespace fleet {

// Creates the folders of path that do not exist yet, each 0700; those that exist stay as they are.
MaybeFailure makePrivateFolders(const QString& folder);

// Creates the file empty with mode 0600 when there is none (an existing file stays as it is).
MaybeFailure makePrivateFile(const QString& path);

} // namespace fleet
