#pragma once

#include <QDir>
#include <QDomElement>
#include <QDomNode>
#include <QJsonDocument>
#include <QProcessEnvironment>
#include <QString>

// The agent's fixed places in the file system and the small file readers shared by the agent's
// classes.

// Directory of the running program file, absolute, with forward slashes. Safe to call before
// any application object exists (and on the crash path).
QString appDir();

// The service's data directory: $ALLUSERSPROFILE/Kestrova/KrvaLicensingService, or the
// text "/Kestrova/KrvaLicensingService" alone when the variable is unset.
QDir serviceDir();

// The service's JSON configuration, "KrvaLicensingService.data" in serviceDir().
QString serviceConfigFile();

// The whole file decoded as UTF-8. Throws std::runtime_error when it cannot be opened.
QString readFile(const QString& path);

// readFile() parsed as JSON; a text that is not JSON gives a null document. Throws what
// readFile() throws.
QJsonDocument readJsonFile(const QString& path);

// True when the path names an existing regular file that this process may read.
bool isReadableFile(const QString& path);

// The document element of an XML file, or a null element (with a warning) when the file
// cannot be opened or parsed.
QDomElement readXmlRoot(const QString& path);

// Starting at `first` and walking its following siblings: the first element named `tagName`
// whose attribute `attributeName` (empty when missing) equals `attributeValue`; a null node
// when there is none.
QDomNode findElement(const QDomNode& first, const QString& tagName,
                     const QString& attributeName, const QString& attributeValue);

// Replaces each "$NAME" (a name runs up to "\", "/", ":" or the end of the text) with the
// variable's value from `environment`. Undefined names stay as they are; inserted values are
// not expanded again.
QString expandEnvVars(const QString& text, const QProcessEnvironment& environment);
