#include "FixedText.h"

#include <climits>
#include <initializer_list>
#include <unistd.h>

namespace Platform {

namespace {

bool isDots(const char* segment, std::size_t length)
{
    return length == 2 && segment[0] == '.' && segment[1] == '.';
}

} // namespace

std::size_t textLength(const char* text)
{
    std::size_t length = 0;
    while (text[length])
        ++length;
    return length;
}

FixedText::FixedText(char* buffer, std::size_t size)
    : m_buffer(buffer)
    , m_size(size)
    , m_cut(size == 0)
{
    if (size > 0)
        buffer[0] = '\0';
}

FixedText& FixedText::append(const char* text)
{
    return append(text, textLength(text));
}

FixedText& FixedText::append(const char* text, std::size_t length)
{
    if (m_cut || length >= m_size - m_length) {
        m_cut = true;
        return *this;
    }
    for (std::size_t i = 0; i < length; ++i)
        m_buffer[m_length++] = text[i];
    m_buffer[m_length] = '\0';
    return *this;
}

namespace {

// Formats `magnitude` into the end of `digits`, with a minus sign before it when `negative`;
// returns where the text starts.
template <std::size_t Size>
std::size_t formatDecimal(unsigned long long magnitude, bool negative, char (&digits)[Size])
{
    std::size_t position = Size;
    do {
        digits[--position] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude > 0);
    if (negative)
        digits[--position] = '-';
    return position;
}

} // namespace

FixedText& FixedText::appendDecimal(long long value)
{
    // The magnitude in unsigned arithmetic: the most negative value has no positive counterpart.
    const unsigned long long magnitude = value < 0 ? 0ULL - static_cast<unsigned long long>(value)
                                                   : static_cast<unsigned long long>(value);
    // Sign and digits are one piece: a number that does not fit leaves no sign behind.
    char digits[24];
    const std::size_t position = formatDecimal(magnitude, value < 0, digits);
    return append(digits + position, sizeof digits - position);
}

FixedText& FixedText::appendUnsigned(unsigned long long value)
{
    char digits[24];
    const std::size_t position = formatDecimal(value, false, digits);
    return append(digits + position, sizeof digits - position);
}

FixedText& FixedText::appendHex(unsigned long long value, std::size_t digits)
{
    char text[16];
    if (digits == 0) {
        digits = 1;
        while (digits < sizeof text && value >> (4 * digits))
            ++digits;
    }
    if (digits > sizeof text) {
        m_cut = true;
        return *this;
    }
    for (std::size_t i = 0; i < digits; ++i)
        text[i] = "0123456789abcdef"[(value >> (4 * (digits - 1 - i))) & 0xF];
    return append(text, digits);
}

FixedText& FixedText::appendAbsolutePath(const char* path)
{
    if (m_cut || !*path)
        return *this;
    const std::size_t start = m_length;
    char directory[PATH_MAX];
    const bool relative = path[0] != '/';
    if (relative && !::getcwd(directory, sizeof directory)) {
        m_cut = true;
        return *this;
    }

    // Segment by segment, the current directory's first; the text from `start` always holds
    // "/<segment>" pieces, with ".." kept only where nothing is left to take back.
    for (const char* source : {relative ? directory : "", path}) {
        const char* segment = source;
        while (*segment) {
            std::size_t length = 0;
            while (segment[length] && segment[length] != '/')
                ++length;
            const bool dots = isDots(segment, length);
            if (dots && m_length > start) {
                std::size_t last = m_length;
                while (m_buffer[last - 1] != '/')
                    --last;
                if (!isDots(m_buffer + last, m_length - last)) {
                    m_length = last - 1;
                    m_buffer[m_length] = '\0';
                    segment += length;
                    continue;
                }
            }
            if (length > 0 && !(length == 1 && segment[0] == '.'))
                append("/", 1).append(segment, length);
            segment += length;
            while (*segment == '/')
                ++segment;
        }
    }
    if (m_length == start)
        append("/", 1);
    if (m_cut) {
        // Left out whole, as any piece that does not fit.
        m_length = start;
        m_buffer[m_length] = '\0';
    }
    return *this;
}

} // namespace Platform
