#pragma once

#include <cstddef>
#include <string_view>

// A request text as RapidJSON reads it.
//
// The text is bounded by its length, not by a NUL: a NUL is a character like any other, which no
// JSON text holds outside a string, so a text with one is refused instead of being cut short.
//
// RapidJSON checks the magnitude of every number it reads and refuses one beyond the range of a
// double as a syntax error, even when it hands over the number's source text. Such a number may
// stand where it does not matter (the value of a member the schema does not define), so the
// stream hands the parser each number as a plain 0 and keeps the number's source text for the
// reader, which judges it by the field it is for. To know where numbers begin, the stream needs
// to know when it is inside a string: a string begins at a quote taken outside one, and ends when
// the reader is handed the string (endString()), which RapidJSON does right after taking its
// closing quote.
class JsonTextStream
{
public:
    using Ch = char;

    JsonTextStream(const char* text, size_t size);

    Ch Peek();
    Ch Take();
    size_t Tell() const { return size_t(m_pos - m_begin); }

    bool atEnd() const { return m_pos == m_end; }

    // The source text of the number taken last.
    std::string_view lastNumber() const { return m_lastNumber; }

    // The string begun last has been read to its closing quote.
    void endString() { m_inString = false; }

    // RapidJSON's interface for parsing in place, which is not used: the text is not ours to
    // change.
    Ch* PutBegin();
    void Put(Ch);
    void Flush();
    size_t PutEnd(Ch*);

private:
    Ch markNumber();

    const char* m_begin;
    const char* m_pos;
    const char* m_end;
    const char* m_numberBegin = nullptr;
    const char* m_numberEnd = nullptr;
    std::string_view m_lastNumber;
    bool m_inString = false;
};

inline JsonTextStream::Ch JsonTextStream::Peek()
{
    if (m_pos == m_end)
        return '\0';
    const char c = *m_pos;
    if (m_inString)
        return c;
    if (m_pos == m_numberBegin)
        return '0';
    if (c == '-' || (c >= '0' && c <= '9'))
        return markNumber();
    return c;
}

inline JsonTextStream::Ch JsonTextStream::Take()
{
    if (m_inString)
        return m_pos == m_end ? '\0' : *m_pos++;
    const char c = Peek();
    if (m_pos == m_end)
        return c;
    if (m_pos == m_numberBegin) {
        m_lastNumber = std::string_view(m_numberBegin, size_t(m_numberEnd - m_numberBegin));
        m_pos = m_numberEnd;
        m_numberBegin = nullptr;
        return c;
    }
    ++m_pos;
    m_inString = c == '"';
    return c;
}
