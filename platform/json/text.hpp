// Texts that the reader's messages and the writer share.
#pragma once

#include <string>
#include <string_view>

namespace ombrik::json {

// The one-line debug form of a text: in quotation marks, with `"` and `\` preceded by a
// backslash, tab, carriage return, line feed and NUL as \t \r \n \0, and every character that is
// not printable (controls, format characters, separators other than the space, unassigned and
// private-use code points) or that extends a grapheme as \u{hex}. Ill-formed UTF-8 shows as
// \u{fffd}.
std::string debug_quote(std::string_view text);

// The shortest decimal text that reads back as `value` (which must be finite), always with a
// fraction or an exponent: "1.5", "100.0", "-0.0", "0.0001", "1e16", "1.8446744073709552e19",
// "1e-7".
std::string format_float(double value);

}  // namespace ombrik::json
