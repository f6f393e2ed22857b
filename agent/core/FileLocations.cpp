/*
 * Locates the agent's and the service's files, and reads text, JSON and XML from disk. The readers
 * report failure in two ways: readFile(), and readJsonFile() built on it, throw when the file
 * cannot be opened, while readXmlRoot() logs a warning and returns a null element. expandEnvVars()
 * works purely on its arguments, not on the process's own environment.
 */
#include "FileLocations.h"

#include "AppLogging.h"
#include "ProcessPath.h"

#include <QDomDocument>
#include <QFile>
#include <QFileInfo>

#include <stdexcept>

QString appDir()
{
    // The program's path is treated as a directory, so that cdUp() strips the file name from it.
    QDir dir(Platform::executablePath());
    dir.cdUp();
    return dir.absolutePath();
}

QDir serviceDir()
{
    return QDir(qEnvironmentVariable("ALLUSERSPROFILE")
                + QStringLiteral("/Kestrova/KrvaLicensingService"));
}

QString serviceConfigFile()
{
    return serviceDir().filePath(QStringLiteral("KrvaLicensingService.data"));
}

QString readFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("Cannnot load file");
    return QString::fromUtf8(file.readAll());
}

QJsonDocument readJsonFile(const QString& path)
{
    return QJsonDocument::fromJson(readFile(path).toUtf8());
}

// The answer holds for this moment only; opening the file later can still fail.
bool isReadableFile(const QString& path)
{
    const QFileInfo info(path);
    return info.exists() && info.isFile() && info.isReadable();
}

QDomElement readXmlRoot(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        qCWarning(lcApp) << "Unable to open:" << path;
        return QDomElement();
    }
    QDomDocument document;
    if (!document.setContent(&file)) {
        qCWarning(lcApp) << "XML parsing error:" << path;
        return QDomElement();
    }
    return document.documentElement();
}

QDomNode findElement(const QDomNode& first, const QString& tagName,
                     const QString& attributeName, const QString& attributeValue)
{
    // Only this level is searched, not the children. Comments and text between elements are
    // skipped.
    for (QDomNode node = first; !node.isNull(); node = node.nextSibling()) {
        if (!node.isElement())
            continue;
        const QDomElement element = node.toElement();
        if (element.tagName() == tagName && element.attribute(attributeName) == attributeValue)
            return node;
    }
    return QDomNode();
}

QString expandEnvVars(const QString& text, const QProcessEnvironment& environment)
{
    QString result = text;
    int nameStart = -1;
    int nameEnd = -1;
    for (int i = 0;; ++i) {
        // Past the end reads as NUL, so a name may end with the text.
        const QChar c = i < result.size() ? result.at(i) : QChar(0);
        // A second "$" before the name has ended starts a new name: in "$A$B" only B is looked up.
        if (c == QLatin1Char('$')) {
            nameStart = i;
            continue;
        }
        if (c == QLatin1Char('\\') || c == QLatin1Char('/') || c == QLatin1Char(':')
            || c == QChar(0)) {
            if (nameStart >= 0)
                nameEnd = i;
        }
        if (nameStart >= 0 && nameEnd >= 0) {
            const QString name = result.mid(nameStart + 1, nameEnd - nameStart - 1);
            if (environment.contains(name)) {
                // With HOME set to "/u", "$HOME/x" has its name end at index 5. Five characters
                // give way to two, so i moves from 5 to 2, which is the "/" after the value in
                // "/u/x". Without this shift the scan would skip or reread text.
                const QString value = environment.value(name);
                const int replaced = nameEnd - nameStart;
                result.replace(nameStart, replaced, value);
                // Stay on the character that ended the name; the value is not scanned.
                i += value.size() - replaced;
            }
            nameStart = -1;
            nameEnd = -1;
        }
        // Tested last, so that a name running to the end of the text has already been replaced.
        if (c == QChar(0))
            break;
    }
    return result;
}
