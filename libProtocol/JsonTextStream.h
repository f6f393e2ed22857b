#pragma once

#include <cstddef>
#include <string_view>

// A request text as RapidJSON reads it.
//
// The text is bounded by its length, not by a NUL: a NUL is a character like any other, which no
// JSON text holds outside a string, so a text with one is refused instead of being cut short.
//
// RapidJSON judges the grammar of every number, but it also refuses a number beyond the range of
// a double as a syntax error, even when it hands over the number's source text. Such a number may
// stand where it does not matter (the value of a member the schema does not define), so the
// reader judges each number by the field it is for, from the number's source text as the stream
// keeps it. The parser sees every character of a number but at most two digits of each run of
// them: the grammar stays the same (an empty run, and a 0 followed by another digit, still show),
// and the magnitude stays far within a double's.
//
// Digits are runs of a number only outside strings. A string begins at a quote taken outside
// one, and ends when the reader is handed the string (endString()), which RapidJSON does right
// after taking its closing quote.
class JsonTextStream
{
public:
    using Ch = char;

    JsonTextStream(const char* text, size_t size);

    Ch Peek();
    Ch Take();
    size_t Tell() const { return size_t(m_pos - m_begin); }

    bool atEnd() const { return m_pos == m_end; }

    // The source text of the number just read, whole; the next number begins afresh.
    std::string_view takeNumber();

    // The string begun last has been read to its closing quote.
    void endString() { m_inString = false; }

    // RapidJSON's interface for parsing in place, which is not used: the text is not ours to
    // change.
    Ch* PutBegin();
    void Put(Ch);
    void Flush();
    size_t PutEnd(Ch*);

private:
    static bool isDigit(char c) { return c >= '0' && c <= '9'; }
    void skipDigits();

    const char* m_begin;
    const char* m_pos;
    const char* m_end;
    const char* m_numberBegin = nullptr;
    int m_digits = 0; // digits taken in a row outside strings
    bool m_inString = false;
};

inline JsonTextStream::Ch JsonTextStream::Peek()
{
    if (m_digits >= 2)
        skipDigits();
    return m_pos == m_end ? '\0' : *m_pos;
}

inline JsonTextStream::Ch JsonTextStream::Take()
{
    const Ch c = Peek();
    if (m_pos == m_end)
        return c;
    if (m_inString) {
        ++m_pos;
        return c;
    }
    if (isDigit(c)) {
        ++m_digits;
    } else {
        m_digits = 0;
        m_inString = c == '"';
    }
    if (!m_numberBegin && (isDigit(c) || c == '-'))
        m_numberBegin = m_pos;
    ++m_pos;
    return c;
}
