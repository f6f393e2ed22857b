#include "JsonTextStream.h"

#include <cassert>

namespace {

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

const char* skipDigits(const char* p, const char* end)
{
    while (p != end && isDigit(*p))
        ++p;
    return p;
}

// The end of the longest JSON number at `begin` (RFC 8259: -? int frac? exp?), or `begin` when
// there is none. What follows a shorter number than the text seems to hold ("1.", "1e+", "01")
// is left to the parser, which refuses it after the 0 it is handed just as after the number.
const char* scanNumber(const char* begin, const char* end)
{
    const char* p = begin;
    if (p != end && *p == '-')
        ++p;
    if (p == end || !isDigit(*p))
        return begin;
    p = *p == '0' ? p + 1 : skipDigits(p, end);
    if (end - p >= 2 && *p == '.' && isDigit(p[1]))
        p = skipDigits(p + 2, end);
    if (p != end && (*p == 'e' || *p == 'E')) {
        const char* exponent = p + 1;
        if (exponent != end && (*exponent == '+' || *exponent == '-'))
            ++exponent;
        if (exponent != end && isDigit(*exponent))
            p = skipDigits(exponent, end);
    }
    return p;
}

} // namespace

JsonTextStream::JsonTextStream(const char* text, size_t size) : m_begin(text), m_pos(text), m_end(text + size) {}

JsonTextStream::Ch JsonTextStream::markNumber()
{
    const char* end = scanNumber(m_pos, m_end);
    if (end == m_pos)
        return *m_pos;
    m_numberBegin = m_pos;
    m_numberEnd = end;
    return '0';
}

JsonTextStream::Ch* JsonTextStream::PutBegin()
{
    assert(false);
    return nullptr;
}

void JsonTextStream::Put(Ch)
{
    assert(false);
}

void JsonTextStream::Flush()
{
    assert(false);
}

size_t JsonTextStream::PutEnd(Ch*)
{
    assert(false);
    return 0;
}
