#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A JSON value as written, read by RFC 8259 to the letter and nothing more: UTF-8 (RFC 3629)
// throughout, \u escapes that give characters (a high surrogate only before a low one), no byte
// order mark, no other blanks than space, tab, line feed and carriage return.
//
// It also holds the two nesting limits of the request form: no value inside more than 128
// objects and arrays together, no object inside more than 99 others.
//
// Written apart from the request reader, as the fuzz target's judge of what is JSON.
struct JsonNode
{
    enum class Kind { Null, Literal, Number, String, Array, Object };
    struct Member;

    Kind kind = Kind::Null;
    std::string_view raw; // the source text of a scalar, quotes and escapes included
    std::string text;     // a string's characters
    std::vector<JsonNode> items;
    std::vector<Member> members;
};

struct JsonNode::Member
{
    JsonNode name;
    JsonNode value;
};

class StrictJson
{
public:
    // Nothing when the text is not JSON, or nests too deep.
    static std::optional<JsonNode> parse(std::string_view text);

private:
    explicit StrictJson(std::string_view text) : m_text(text) {}

    bool value(JsonNode* node, int enclosing, int objects);
    bool object(JsonNode* node, int enclosing, int objects);
    bool array(JsonNode* node, int enclosing, int objects);
    bool string(JsonNode* node);
    bool number(JsonNode* node);
    bool literal(JsonNode* node, std::string_view word, JsonNode::Kind kind);
    bool escape(std::string* out);
    bool hex4(unsigned* unit);
    bool character(std::string* out);

    void blanks();
    bool take(char c);
    bool atEnd() const { return m_pos >= m_text.size(); }
    char peek() const { return m_text[m_pos]; }

    std::string_view m_text;
    size_t m_pos = 0;
};
