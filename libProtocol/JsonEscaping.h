#pragma once

#include <string>
#include <string_view>

namespace JsonEscaping {

// Appends `text` as a JSON string, quotes included, escaped exactly as protobuf's JSON writer
// (3.21) escapes: \" \\ \b \f \n \r \t; \u escapes in lower-case hex for the other control
// characters (U+0000 to U+001F, U+007F to U+009F), for < and >, and for the invisible and
// formatting characters that scripts in web pages trip over (U+00AD, U+0600 to U+0603, U+06DD,
// U+070F, U+17B4, U+17B5, U+200B to U+200F, U+2028 to U+202E, U+2060 to U+2064, U+206A to
// U+206F, U+FEFF, U+FFF9 to U+FFFB, U+1D173 to U+1D17A, U+E0001, U+E0020 to U+E007F; the last
// ones as surrogate pairs). Bytes that are not UTF-8 are dropped as that writer drops them.
void append(std::string* out, std::string_view text);

} // namespace JsonEscaping
