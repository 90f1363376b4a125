/*
 * Lays out strings for messages and floating-point numbers for JSON text. debug_quote walks its
 * input one code point at a time and copies it or escapes it, asking is_printable about what lies
 * outside printable ASCII. format_float takes the shortest digits from std::to_chars but places
 * the point, zeros and exponent itself. Neither keeps state between calls.
 */
#include "platform/json/text.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <charconv>
#include <cmath>
#include <cstdint>

#include "platform/base/error.hpp"

namespace ombrik::json {
namespace {

bool is_printable(UChar32 c) {
  // The ordinary space belongs to U_SPACE_SEPARATOR, which is refused below, so it has to be let
  // through first.
  if (c == ' ')
    return true;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return false;
    default:
      return true;
  }
}

}  // namespace

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    const int32_t start = i;
    UChar32 c;
    // U8_NEXT moves i past the character or the ill-formed sequence and makes c negative for the
    // latter, which is why the loop has no step of its own.
    U8_NEXT(s, i, length, c);
    const bool ill_formed = c < 0;
    if (ill_formed)
      c = 0xFFFD;
    // Each continue goes on with the for loop, so a character with a short escape never reaches
    // the general branches below.
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    // ill_formed is tested apart from c because a genuine U+FFFD in the input is printable and
    // gets copied, whereas a replaced sequence must show as an escape.
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else if (ill_formed || u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND) || !is_printable(c)) {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    } else {
      out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  out += '"';
  return out;
}

std::string format_float(double value) {
  // -0.0 compares equal to 0, so only signbit can tell the two apart.
  if (value == 0)
    return std::signbit(value) ? "-0.0" : "0.0";
  if (!std::isfinite(value))
    fatal("format_float: value is not finite");
  // The shortest round-trip digits, then laid out: plain decimal while the exponent stays small,
  // scientific otherwise.
  char buffer[64];
  auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (ec != std::errc())
    fatal("format_float: to_chars failed");
  std::string_view sci(buffer, static_cast<std::size_t>(end - buffer));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char ch : sci.substr(0, e))
    if (ch != '.')
      digits += ch;
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  // std::from_chars accepts a minus sign but not a plus, and to_chars writes "1e+02".
  if (exp_text.front() == '+')
    exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  // value = digits * 10^k, and 10^(kk-1) <= value < 10^kk.
  const int length = static_cast<int>(digits.size());
  const int k = exponent - length + 1;
  const int kk = exponent + 1;
  // 100.0 arrives as "1e+02": length 1, k 2 and kk 3, so two zeros are added before ".0". For 1e16
  // kk is 17, which leads to the scientific form.
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(kk - length), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    // 1.5 has the digits "15" and kk 1, so one digit goes before the point.
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // 0.0001 has kk -3, giving three zeros after the point and then the digit 1. 1e-6 has kk -5
    // and is too small for this branch.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    fmt::format_to(std::back_inserter(out), "e{}", kk - 1);
  }
  return out;
}

}  // namespace ombrik::json
