/*
 * Converts a JSON scalar to the type asked for, by rules that depend on whether it was written as
 * a number, a string or a bool. The conversions return false for what does not fit and then leave
 * the target as it was. Integers take one of two ways: numberValue() sorts a number into an exact
 * integer or a double, which integerFromNumber() fits to the type, while integerFromString() reads
 * a string digit by digit. So 1e2 gives 100 as a number but is refused as a string.
 */
#include "JsonScalar.h"

#include <google/protobuf/descriptor.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <locale.h>
#include <stdlib.h>
#include <type_traits>

namespace {

// A JSON number as protobuf's reader sees it: an integer written without fraction or exponent
// that fits 64 bits is taken exactly; any other number as the nearest double.
struct NumberValue
{
    // Tells which of the values below counts. Signed stands for integers written with a minus
    // sign, -0 included, Unsigned for those without.
    enum Kind { Signed, Unsigned, Double, OutOfRange } kind;
    int64_t signedValue = 0;
    uint64_t unsignedValue = 0;
    double doubleValue = 0;
};

double toDouble(std::string_view text)
{
    // strtod with the C locale's decimal point, whatever locale the program runs in. Like the
    // library, a value too small for a double becomes 0 rather than an error.
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t(0));
    // strtod_l() needs a terminating null, which a string_view does not promise.
    const std::string copy(text);
    return strtod_l(copy.c_str(), nullptr, cLocale);
}

// The whole text must be used up: 12a stops before the end and fails, as does a value too large
// for T.
template <typename T>
bool fromChars(std::string_view text, T* value)
{
    const char* end = text.data() + text.size();
    const std::from_chars_result result = std::from_chars(text.data(), end, *value);
    return result.ec == std::errc() && result.ptr == end;
}

// The text must not be empty, as its first character is read unchecked. 5 becomes Unsigned and -5
// Signed; 18446744073709551616 is one too large for 64 bits and goes on as a double, and 1e400
// overflows to infinity, hence OutOfRange.
NumberValue numberValue(std::string_view text)
{
    NumberValue number{NumberValue::Double};
    if (text.find_first_of(".eE") == std::string_view::npos) {
        if (text[0] == '-' ? fromChars(text, &number.signedValue) : fromChars(text, &number.unsignedValue)) {
            number.kind = text[0] == '-' ? NumberValue::Signed : NumberValue::Unsigned;
            return number;
        }
    }
    number.doubleValue = toDouble(text);
    if (!std::isfinite(number.doubleValue))
        number.kind = NumberValue::OutOfRange;
    return number;
}

template <typename T>
bool integerFromNumber(const NumberValue& number, T* value)
{
    using Limits = std::numeric_limits<T>;
    switch (number.kind) {
    case NumberValue::Signed:
        // The upper bound is compared as unsigned because the maximum of uint64_t does not fit
        // int64_t. The test for a positive value comes first, since a negative one would turn into
        // a huge number in that cast.
        if (number.signedValue < int64_t(Limits::min())
            || (number.signedValue > 0 && uint64_t(number.signedValue) > uint64_t(Limits::max())))
            return false;
        *value = T(number.signedValue);
        return true;
    case NumberValue::Unsigned:
        if (number.unsignedValue > uint64_t(Limits::max()))
            return false;
        *value = T(number.unsignedValue);
        return true;
    case NumberValue::Double: {
        // Within [min, max + 1) and without a fraction; -0 is 0. The upper bound is a power of
        // two, so exact as a double.
        const double d = number.doubleValue;
        // For int32_t this is 2^31. Comparing with the maximum itself would not do for int64_t: as
        // a double it rounds up to 2^63, which would then be let in.
        const double upper = std::ldexp(1.0, Limits::digits);
        if (!(d >= double(Limits::min()) && d < upper))
            return false;
        // The range check has to come first, as converting a double outside T's range is
        // undefined. Converting back finds a fraction: 1.5 becomes 1, which differs.
        const T converted = T(d);
        if (double(converted) != d)
            return false;
        *value = converted;
        return true;
    }
    case NumberValue::OutOfRange:
        break;
    }
    return false;
}

// An optional sign and decimal digits, nothing else (no spaces); a minus sign never for an
// unsigned type, not even before 0.
template <typename T>
bool integerFromString(std::string_view text, T* value)
{
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || (negative && !std::is_signed<T>::value))
        return false;
    uint64_t magnitude = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        const unsigned digit = unsigned(c - '0');
        // Checks before multiplying, so magnitude cannot wrap: after 1844674407370955161 a 5 still
        // fits 64 bits, a 6 does not.
        if (magnitude > (std::numeric_limits<uint64_t>::max() - digit) / 10)
            return false;
        magnitude = magnitude * 10 + digit;
    }
    using Limits = std::numeric_limits<T>;
    if (!negative) {
        if (magnitude > uint64_t(Limits::max()))
            return false;
        *value = T(magnitude);
        return true;
    }
    // The size of T's minimum, 2147483648 for int32_t, found without negating the minimum, which
    // would overflow. That one value is assigned directly below, because for int64_t it has no
    // positive counterpart to negate.
    const uint64_t largest = uint64_t(-(Limits::min() + 1)) + 1;
    if (magnitude > largest)
        return false;
    *value = magnitude == largest ? Limits::min() : T(-int64_t(magnitude));
    return true;
}

// Lowers ASCII letters in a alone, so b must already be in lower case.
bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const char x = (a[i] >= 'A' && a[i] <= 'Z') ? char(a[i] - 'A' + 'a') : a[i];
        if (x != b[i])
            return false;
    }
    return true;
}

bool anyOf(std::string_view text, std::initializer_list<std::string_view> words)
{
    for (const std::string_view word : words) {
        if (equalsIgnoringCase(text, word))
            return true;
    }
    return false;
}

} // namespace

JsonScalar JsonScalar::boolean(bool value)
{
    return JsonScalar(Kind::Bool, value ? "true" : "false", value);
}

JsonScalar JsonScalar::number(std::string_view text)
{
    return JsonScalar(Kind::Number, text, false);
}

JsonScalar JsonScalar::string(std::string_view text)
{
    return JsonScalar(Kind::String, text, false);
}

template <typename T>
bool JsonScalar::toInteger(T* value) const
{
    switch (m_kind) {
    case Kind::Number:
        return integerFromNumber(numberValue(m_text), value);
    case Kind::String:
        return integerFromString(m_text, value);
    case Kind::Bool:
        break;
    }
    // A bool is never an integer, not even 0 or 1.
    return false;
}

bool JsonScalar::toInt32(int32_t* value) const
{
    return toInteger(value);
}

bool JsonScalar::toInt64(int64_t* value) const
{
    return toInteger(value);
}

bool JsonScalar::toUint32(uint32_t* value) const
{
    return toInteger(value);
}

bool JsonScalar::toUint64(uint64_t* value) const
{
    return toInteger(value);
}

bool JsonScalar::toBool(bool* value) const
{
    if (m_kind == Kind::Bool) {
        *value = m_bool;
        return true;
    }
    // A bare number is no bool: 1 is refused, while the string "1" is taken below.
    if (m_kind != Kind::String)
        return false;
    if (anyOf(m_text, {"true", "t", "yes", "y", "1"})) {
        *value = true;
        return true;
    }
    if (anyOf(m_text, {"false", "f", "no", "n", "0"})) {
        *value = false;
        return true;
    }
    return false;
}

bool JsonScalar::toEnum(const google::protobuf::EnumDescriptor* type, int* value) const
{
    // A number is not looked up in the enumeration, so one it does not define still passes; a bool
    // fails in toInt32().
    if (m_kind != Kind::String)
        return toInt32(value);

    const std::string name(m_text);
    const google::protobuf::EnumValueDescriptor* named = type->FindValueByName(name);
    int32_t number = 0;
    // Digits in a string must name a value the enumeration has, unlike a bare number.
    if (!named && integerFromString(m_text, &number))
        named = type->FindValueByNumber(number);
    if (!named) {
        // Tried last, so that an exact name wins over its upper-case form; foo-bar is looked up as
        // FOO_BAR.
        std::string normalised = name;
        for (char& c : normalised)
            c = c == '-' ? '_' : (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
        named = type->FindValueByName(normalised);
    }
    if (!named)
        return false;
    *value = named->number();
    return true;
}

std::string JsonScalar::describe() const
{
    if (m_kind == Kind::String)
        return '"' + std::string(m_text) + '"';
    return std::string(m_text);
}
