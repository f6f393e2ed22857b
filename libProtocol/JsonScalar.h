#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace google {
namespace protobuf {
class EnumDescriptor;
}
} // namespace google

// One scalar of a request text (true or false, a number as its source text, or a string) and its
// conversion to the types of the schemas' fields, as protobuf's JSON reader converts.
//
// A JSON number converts to an integer field when its value is an integer within the field's
// range, whatever its notation ("12", "12.0", "1.2e1"); a JSON string when it holds a decimal
// integer (an optional sign, digits only) within that range. A bool takes true or false, or a
// string spelling one in any case ("true", "t", "yes", "y", "1" or "false", "f", "no", "n", "0").
class JsonScalar
{
public:
    enum class Kind { Bool, Number, String };

    static JsonScalar boolean(bool value);
    static JsonScalar number(std::string_view text);
    static JsonScalar string(std::string_view text);

    Kind kind() const { return m_kind; }
    std::string_view text() const { return m_text; }

    bool toInt32(int32_t* value) const;
    bool toInt64(int64_t* value) const;
    bool toUint32(uint32_t* value) const;
    bool toUint64(uint64_t* value) const;
    bool toBool(bool* value) const;
    // A value's name exactly, a string holding the number of a named value, or a name in other
    // letter case and with hyphens for underscores; a number of any int32 value.
    bool toEnum(const google::protobuf::EnumDescriptor* type, int* value) const;

    // The scalar as error messages show it: strings quoted, the rest as written.
    std::string describe() const;

private:
    JsonScalar(Kind kind, std::string_view text, bool flag) : m_kind(kind), m_text(text), m_bool(flag) {}

    template <typename T>
    bool toInteger(T* value) const;

    Kind m_kind;
    std::string_view m_text;
    bool m_bool;
};
