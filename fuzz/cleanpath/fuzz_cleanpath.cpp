// A path made absolute and cleaned on the crash path, which replaced QDir::cleanPath() of
// QFileInfo::absoluteFilePath() for the dump's path that the sender gets: both must give the same
// text for every input. A text that Qt cannot carry unchanged (bytes that are not UTF-8) is first
// mapped onto the characters that matter to paths, so that every input is compared. A relative
// path that begins with ":" is Qt's name of a resource, which QFileInfo leaves as it is; the
// dump's path is a file's, and is compared with the directory it lies in joined to it.
//
// The verdict too: the crash path's text is cut only when the path as written, joined to the
// current directory, does not fit, and a cut path leaves nothing behind. Relative paths are taken
// against the directory the fuzzer runs in, the project's own.

#include "FixedText.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

void fail(const char* what, const std::string& path)
{
    std::fprintf(stderr, "%s: \"%s\"\n", what, path.c_str());
    std::abort();
}

std::string comparablePath(const uint8_t* data, size_t size)
{
    std::string path;
    for (size_t i = 0; i < size && data[i]; ++i)
        path.push_back(static_cast<char>(data[i]));
    if (QFile::encodeName(QFile::decodeName(path.c_str())).toStdString() == path)
        return path;
    static const char alphabet[] = "/./..ab";
    for (char& c : path)
        c = alphabet[static_cast<unsigned char>(c) % (sizeof alphabet - 1)];
    return path;
}

void check(const std::string& path, std::size_t room)
{
    std::string buffer(room, '\0');
    Platform::FixedText text(&buffer[0], room);
    text.appendAbsolutePath(path.c_str());

    char directory[PATH_MAX];
    if (!::getcwd(directory, sizeof directory))
        fail("no current directory", path);
    const std::size_t written = path.empty() ? 0 : path.size() + (path[0] == '/' ? 0 : std::string(directory).size() + 1);
    if (text.isCut()) {
        if (written + 1 <= room)
            fail("cut although the path fits", path);
        if (text.length() != 0)
            fail("a cut path left something behind", path);
        return;
    }
    const QString name = QFile::decodeName(path.c_str());
    QString expected;
    if (!path.empty())
        expected = QDir::cleanPath(path[0] == ':' ? QDir::currentPath() + QLatin1Char('/') + name
                                                  : QFileInfo(name).absoluteFilePath());
    if (QFile::decodeName(text.text()) != expected)
        fail("differs from Qt", path);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string path = comparablePath(data, size);
    check(path, 2 * PATH_MAX);
    check(path, 48);
    return 0;
}
