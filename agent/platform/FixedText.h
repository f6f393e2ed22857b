#pragma once

#include <cstddef>

namespace Platform {

// Text built in a buffer that the caller provides, with no allocation and no lock: what the crash
// path formats goes through here. The text is always terminated by a NUL. A piece that does not
// fit is left out whole and the text is marked as cut; later pieces are left out too.
class FixedText
{
public:
    FixedText(char* buffer, std::size_t size);

    FixedText& append(const char* text);
    FixedText& append(const char* text, std::size_t length);
    FixedText& appendDecimal(long long value);
    FixedText& appendUnsigned(unsigned long long value);
    // The low `digits` hexadecimal digits of `value`, the highest first, in lower case; with
    // `digits` 0, as many as the value needs and no leading zeros.
    FixedText& appendHex(unsigned long long value, std::size_t digits = 0);

    // Appends `path` made absolute against the current directory and cleaned as QDir::cleanPath()
    // cleans it: no empty or "." segment, ".." taken back against the segment before it, no
    // trailing "/" but for the root. An empty path stays empty.
    FixedText& appendAbsolutePath(const char* path);

    const char* text() const { return m_buffer; }
    std::size_t length() const { return m_length; }
    bool isCut() const { return m_cut; }

private:
    char* m_buffer;
    std::size_t m_size;
    std::size_t m_length = 0;
    bool m_cut = false;
};

// The length of a NUL-terminated text.
std::size_t textLength(const char* text);

} // namespace Platform
