#include "JsonTextStream.h"

#include <cassert>

JsonTextStream::JsonTextStream(const char* text, size_t size) : m_begin(text), m_pos(text), m_end(text + size) {}

std::string_view JsonTextStream::takeNumber()
{
    // The parser has looked past the number's last run of digits, which took what the parser was
    // not shown.
    assert(m_numberBegin);
    const std::string_view number(m_numberBegin, size_t(m_pos - m_numberBegin));
    m_numberBegin = nullptr;
    return number;
}

void JsonTextStream::skipDigits()
{
    while (m_pos != m_end && isDigit(*m_pos))
        ++m_pos;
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
