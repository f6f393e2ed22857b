#pragma once

#include <QString>

namespace Platform {

// Lets every user read and write the file: adds read and write for group and others to its
// mode. A symbolic link is never followed (the call then fails). True on success.
bool grantReadWriteToEveryone(const QString& path);

// Opens the regular file at `path` for appending, creating it when missing, without following
// a symbolic link. The descriptor, or -1 when the file could not be opened so.
int openForAppend(const QString& path);

} // namespace Platform
