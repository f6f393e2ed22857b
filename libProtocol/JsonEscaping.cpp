#include "JsonEscaping.h"

#include <cstdint>

namespace JsonEscaping {
namespace {

bool needsEscape(uint32_t cp)
{
    if (cp < 0x20 || cp == '"' || cp == '\\' || cp == '<' || cp == '>' || (cp >= 0x7F && cp <= 0x9F))
        return true;
    if (cp < 0xA0)
        return false;
    switch (cp) {
    case 0x00AD: case 0x06DD: case 0x070F: case 0x17B4: case 0x17B5:
    case 0xFEFF: case 0xFFF9: case 0xFFFA: case 0xFFFB: case 0xE0001:
        return true;
    default:
        return (cp >= 0x0600 && cp <= 0x0603) || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E)
               || (cp >= 0x2060 && cp <= 0x2064) || (cp >= 0x206A && cp <= 0x206F)
               || (cp >= 0x1D173 && cp <= 0x1D17A) || (cp >= 0xE0020 && cp <= 0xE007F);
    }
}

void appendHex4(std::string* out, uint32_t unit)
{
    static const char digits[] = "0123456789abcdef";
    const char escape[6] = {'\\', 'u', digits[(unit >> 12) & 0xF], digits[(unit >> 8) & 0xF],
                            digits[(unit >> 4) & 0xF], digits[unit & 0xF]};
    out->append(escape, sizeof escape);
}

void appendEscape(std::string* out, uint32_t cp)
{
    switch (cp) {
    case '"': *out += "\\\""; return;
    case '\\': *out += "\\\\"; return;
    case '\b': *out += "\\b"; return;
    case '\f': *out += "\\f"; return;
    case '\n': *out += "\\n"; return;
    case '\r': *out += "\\r"; return;
    case '\t': *out += "\\t"; return;
    default:
        break;
    }
    if (cp < 0x10000) {
        appendHex4(out, cp);
        return;
    }
    cp -= 0x10000;
    appendHex4(out, 0xD800 + (cp >> 10));
    appendHex4(out, 0xDC00 + (cp & 0x3FF));
}

// One character from its first byte on, as protobuf's writer decodes it: the lead byte gives
// the length, each following byte must be a continuation byte. `length` is the bytes taken,
// also when the character is not valid: those are then dropped together (so a lead byte eats
// the byte after it even when that one starts a character of its own). Overlong forms pass as
// the character they encode.
bool decode(std::string_view text, size_t pos, uint32_t* cp, size_t* length)
{
    const unsigned char lead = static_cast<unsigned char>(text[pos]);
    *length = 1;
    int following = 0;
    if (lead <= 0x7F) {
        *cp = lead;
        return true;
    } else if (lead <= 0xBF) {
        return false;
    } else if (lead <= 0xDF) {
        *cp = lead & 0x1F;
        following = 1;
    } else if (lead <= 0xEF) {
        *cp = lead & 0x0F;
        following = 2;
    } else if (lead <= 0xF7) {
        *cp = lead & 0x07;
        following = 3;
    } else {
        return false;
    }
    for (; following > 0; --following) {
        if (pos + *length >= text.size())
            return false; // cut short at the end of the text
        const unsigned char next = static_cast<unsigned char>(text[pos + *length]);
        ++*length;
        *cp = (*cp << 6) | (next & 0x3F);
        if (next < 0x80 || next > 0xBF)
            return false;
    }
    return *cp <= 0x10FFFF && !(*cp >= 0xD800 && *cp <= 0xDFFF);
}

bool isPlainAscii(unsigned char c)
{
    return c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '<' && c != '>';
}

} // namespace

void append(std::string* out, std::string_view text)
{
    out->reserve(out->size() + text.size() + 2);
    *out += '"';
    size_t pos = 0;
    while (pos < text.size()) {
        size_t run = pos;
        while (run < text.size() && isPlainAscii(static_cast<unsigned char>(text[run])))
            ++run;
        out->append(text.data() + pos, run - pos);
        pos = run;
        if (pos == text.size())
            break;
        uint32_t cp = 0;
        size_t length = 0;
        if (decode(text, pos, &cp, &length)) {
            if (needsEscape(cp))
                appendEscape(out, cp);
            else
                out->append(text.data() + pos, length);
        }
        pos += length;
    }
    *out += '"';
}

} // namespace JsonEscaping
