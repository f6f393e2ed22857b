/*
 * Recursive descent over one text: parse() makes a reader, value() picks the method for the first
 * character, and object() and array() call back into value() for what they hold. They all share
 * the position m_pos, which only moves forward. A false from anywhere ends the whole parse, so no
 * method restores the position or empties a half-filled node. Callers skip the blanks around a
 * value; the methods for scalars expect to stand on its first character.
 */
#include "StrictJson.h"

namespace {

constexpr int MaxEnclosing = 128;
constexpr int MaxObjects = 100;

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Does not check cp: escape() has already ruled out lone surrogates. U+00E9, for example, becomes
// C3 A9.
void appendUtf8(std::string* out, unsigned cp)
{
    if (cp < 0x80) {
        *out += char(cp);
    } else if (cp < 0x800) {
        *out += char(0xC0 | (cp >> 6));
        *out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *out += char(0xE0 | (cp >> 12));
        *out += char(0x80 | ((cp >> 6) & 0x3F));
        *out += char(0x80 | (cp & 0x3F));
    } else {
        *out += char(0xF0 | (cp >> 18));
        *out += char(0x80 | ((cp >> 12) & 0x3F));
        *out += char(0x80 | ((cp >> 6) & 0x3F));
        *out += char(0x80 | (cp & 0x3F));
    }
}

} // namespace

std::optional<JsonNode> StrictJson::parse(std::string_view text)
{
    StrictJson reader(text);
    JsonNode node;
    reader.blanks();
    if (!reader.value(&node, 0, 0))
        return std::nullopt;
    reader.blanks();
    // A value may end before the text does: of 01, number() takes the 0 and succeeds, and the 1
    // left over fails here.
    if (!reader.atEnd())
        return std::nullopt;
    // Each raw in the result is a view into the caller's text, which must outlive the nodes; the
    // decoded text of a string is a copy.
    return node;
}

bool StrictJson::value(JsonNode* node, int enclosing, int objects)
{
    // peek() does not check bounds, so the end is ruled out first. enclosing is 0 at the root, and
    // its limit also bounds the recursion.
    if (atEnd() || enclosing > MaxEnclosing)
        return false;
    switch (peek()) {
    case '{':
        // Tested before it is raised: the 100th nested object arrives with objects at 99 and is
        // read, the 101st arrives with 100 and is refused. Arrays pass the count on unchanged.
        return objects < MaxObjects && object(node, enclosing, objects + 1);
    case '[':
        return array(node, enclosing, objects);
    case '"':
        return string(node);
    case 't':
        return literal(node, "true", JsonNode::Kind::Literal);
    case 'f':
        return literal(node, "false", JsonNode::Kind::Literal);
    case 'n':
        return literal(node, "null", JsonNode::Kind::Null);
    default:
        // Characters that begin no value end up here too; number() refuses them for want of a
        // digit.
        return number(node);
    }
}

bool StrictJson::object(JsonNode* node, int enclosing, int objects)
{
    node->kind = JsonNode::Kind::Object;
    ++m_pos;
    blanks();
    if (take('}'))
        return true;
    // After a comma another member must follow: in {"a":1,} the next character is no quote, so the
    // object fails. Members of the same name are all kept, in the order written.
    do {
        blanks();
        JsonNode::Member member;
        if (atEnd() || peek() != '"' || !string(&member.name))
            return false;
        blanks();
        if (!take(':'))
            return false;
        blanks();
        if (!value(&member.value, enclosing + 1, objects))
            return false;
        node->members.push_back(std::move(member));
        blanks();
    } while (take(','));
    return take('}');
}

bool StrictJson::array(JsonNode* node, int enclosing, int objects)
{
    node->kind = JsonNode::Kind::Array;
    ++m_pos;
    blanks();
    if (take(']'))
        return true;
    // The empty array is dealt with above, so an item is due here and after each comma; [1,] fails
    // because ] begins no value.
    do {
        blanks();
        JsonNode item;
        if (!value(&item, enclosing + 1, objects))
            return false;
        node->items.push_back(std::move(item));
        blanks();
    } while (take(','));
    return take(']');
}

bool StrictJson::string(JsonNode* node)
{
    node->kind = JsonNode::Kind::String;
    const size_t begin = m_pos++;
    while (!atEnd()) {
        const char c = peek();
        if (c == '"') {
            ++m_pos;
            node->raw = m_text.substr(begin, m_pos - begin);
            return true;
        }
        if (c == '\\') {
            ++m_pos;
            if (!escape(&node->text))
                return false;
        } else if (!character(&node->text)) {
            return false;
        }
    }
    return false;
}

bool StrictJson::escape(std::string* out)
{
    if (atEnd())
        return false;
    const char c = m_text[m_pos++];
    switch (c) {
    case '"':
    case '\\':
    case '/':
        *out += c;
        return true;
    case 'b':
        *out += '\b';
        return true;
    case 'f':
        *out += '\f';
        return true;
    case 'n':
        *out += '\n';
        return true;
    case 'r':
        *out += '\r';
        return true;
    case 't':
        *out += '\t';
        return true;
    case 'u':
        break;
    default:
        return false;
    }
    unsigned unit = 0;
    // A low surrogate may not come first; a high one goes on to the pair below.
    if (!hex4(&unit) || (unit >= 0xDC00 && unit <= 0xDFFF))
        return false;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
        unsigned low = 0;
        // substr() shortens at the end of the text, so an escape cut off there compares unequal
        // instead of being read past the end.
        if (m_text.substr(m_pos, 2) != "\\u")
            return false;
        m_pos += 2;
        if (!hex4(&low) || low < 0xDC00 || low > 0xDFFF)
            return false;
        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    appendUtf8(out, unit);
    return true;
}

bool StrictJson::hex4(unsigned* unit)
{
    // The subtraction cannot wrap, since m_pos never passes the end of the text.
    if (m_text.size() - m_pos < 4)
        return false;
    *unit = 0;
    for (int i = 0; i < 4; ++i) {
        const char c = m_text[m_pos++];
        const int digit = isDigit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
        if (digit < 0)
            return false;
        *unit = *unit * 16 + unsigned(digit);
    }
    return true;
}

// One character written as itself: no control character, and UTF-8 by RFC 3629 (shortest form,
// no surrogates, nothing beyond U+10FFFF).
bool StrictJson::character(std::string* out)
{
    const auto byte = [this](size_t i) { return static_cast<unsigned char>(m_text[m_pos + i]); };
    const unsigned lead = byte(0);
    size_t length = 1;
    // Bounds for the second byte alone; later bytes may be anything from 80 to BF.
    unsigned low = 0x80;
    unsigned high = 0xBF;
    if (lead < 0x20) {
        return false;
    } else if (lead < 0x80) {
        length = 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // After E0, a second byte below A0 would spell a character that fits two bytes; after ED,
        // one above 9F would spell a surrogate.
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        // After F0, a second byte below 90 would spell a character that fits three bytes; after
        // F4, one above 8F would pass U+10FFFF.
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return false;
    }
    if (m_text.size() - m_pos < length)
        return false;
    for (size_t i = 1; i < length; ++i) {
        const unsigned next = byte(i);
        if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF))
            return false;
    }
    out->append(m_text.substr(m_pos, length));
    m_pos += length;
    return true;
}

// -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
bool StrictJson::number(JsonNode* node)
{
    node->kind = JsonNode::Kind::Number;
    const size_t begin = m_pos;
    // Tells whether there was at least one digit, so that 1. and 1e+ are refused.
    auto digits = [this] {
        const size_t from = m_pos;
        while (!atEnd() && isDigit(peek()))
            ++m_pos;
        return m_pos > from;
    };
    take('-');
    if (take('0')) {
        // A 0 begins no longer integer part.
    } else if (atEnd() || !isDigit(peek()) || !digits()) {
        return false;
    }
    if (take('.') && !digits())
        return false;
    if (take('e') || take('E')) {
        if (!take('+'))
            take('-');
        if (!digits())
            return false;
    }
    node->raw = m_text.substr(begin, m_pos - begin);
    return true;
}

bool StrictJson::literal(JsonNode* node, std::string_view word, JsonNode::Kind kind)
{
    // What follows the word is not looked at: truex passes here, and the x then fails the caller,
    // which expects a comma, a closing bracket or the end.
    if (m_text.substr(m_pos, word.size()) != word)
        return false;
    node->kind = kind;
    node->raw = m_text.substr(m_pos, word.size());
    m_pos += word.size();
    return true;
}

void StrictJson::blanks()
{
    while (!atEnd() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r'))
        ++m_pos;
}

bool StrictJson::take(char c)
{
    if (atEnd() || peek() != c)
        return false;
    ++m_pos;
    return true;
}
