#pragma once

#include <QString>

namespace Platform {

// The Windows language id (LCID) of a locale name such as "de-DE" or "sr-Latn-RS", looked up
// in a table of our own; case does not matter. An empty name stands for the user's default
// locale (userDefaultLocaleName()). False, with `lcid` untouched, for a name the table does
// not hold.
bool localeLanguageId(const QString& name, quint32* lcid);

// The user's default locale as a Windows-style name, from LC_ALL or else LANG:
// "de_DE.UTF-8@euro" gives "de-DE"; unset, empty, "C" and "POSIX" give "en-US".
QString userDefaultLocaleName();

} // namespace Platform
