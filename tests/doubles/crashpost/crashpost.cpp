#include <climits>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

int main(int argc, char** argv)
{
    const char* record = std::getenv("CRASHPOST_RECORD");
    if (!record || !*record)
        return 1;

    char directory[PATH_MAX];
    if (!::getcwd(directory, sizeof directory))
        directory[0] = '\0';

    std::FILE* file = std::fopen(record, "wb");
    if (!file)
        return 1;
    std::fputs(directory, file);
    std::fputc('\0', file);
    for (int i = 1; i < argc; ++i) {
        std::fputs(argv[i], file);
        std::fputc('\0', file);
    }
    return std::fclose(file) == 0 ? 0 : 1;
}
