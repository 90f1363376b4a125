/*
 * Reads JSON text straight into typed values, with a cursor (`index_`) and a nesting count
 * (`depth_`) as its main state. A typed getter skips white space, looks at the next character, and
 * either reads the value or describes what it found instead. Containers call back for each entry
 * and share next_entry for commas and closing brackets. Number and string scanning are templates,
 * so that skip() can check a value without building it. An error made without a place travels
 * outward until a container places it, after trying to step over its closing bracket.
 */
#include "platform/json/reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "platform/base/unicode.hpp"
#include "platform/json/messages.hpp"
#include "platform/json/text.hpp"

namespace ombrik::json {
namespace {

constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kUnexpectedEndOfHex = "unexpected end of hex escape";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

// Takes an int so that the negative end-of-input mark can be passed in and is simply no digit.
bool is_digit(int c) {
  return c >= '0' && c <= '9';
}

// 1e0 to 1e308, each the correctly rounded double.
const std::array<double, 309>& powers_of_ten() {
  static const std::array<double, 309> table = [] {
    std::array<double, 309> t{};
    for (int i = 0; i < 309; ++i) {
      // Each power is parsed from its text, because multiplying by ten step by step would gather
      // rounding errors from 1e23 on, the first power of ten that no double holds exactly.
      const std::string text = fmt::format("1e{}", i);
      std::from_chars(text.data(), text.data() + text.size(), t[static_cast<std::size_t>(i)]);
    }
    return t;
  }();
  return table;
}

// The value of one hex digit in either case, or -1 for another character.
int hex_value(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// Appends `c` as UTF-8. The caller has already ruled out surrogates. U+20AC takes the three-byte
// branch: 0xE0 | 2, 0x80 | 0x02 and 0x80 | 0x2C give E2 82 AC.
void push_code_point(std::uint32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Whether significand * 10 + digit would exceed `max`.
template <class T>
bool overflows(T significand, T digit, T max) {
  // Compares against max / 10 first, because computing the product could itself wrap. For the
  // 64-bit maximum 18446744073709551615, the significand 1844674407370955161 may still take a 5
  // but not a 6.
  return significand >= max / 10 && (significand > max / 10 || digit > max % 10);
}

// Gives the position of the first field with this name or alias, or fields.size() when there is
// none. An empty alias means "no alias" and must not match an empty key.
std::size_t find_field(std::span<const Field> fields, std::string_view key) {
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].name == key || (!fields[i].alias.empty() && fields[i].alias == key))
      return i;
  return fields.size();
}

}  // namespace

// Leaves the enclosing function with the error of `expr`, and drops its value on success. The
// do/while makes it one statement, also under an if; the long variable name avoids a clash with
// names used in `expr`.
#define OMBRIK_JSON_TRY(expr)                                         \
  do {                                                                \
    if (auto ombrik_json_result_ = (expr); !ombrik_json_result_)      \
      return std::unexpected(std::move(ombrik_json_result_.error())); \
  } while (0)

// The steps that run once per string, number or container entry are inlined where they are
// taken.
#define OMBRIK_JSON_HOT [[gnu::always_inline]] inline

std::string Reader::Number::describe() const {
  switch (kind) {
    case kUnsigned:
      return messages::integer(u);
    case kSigned:
      return messages::integer(i);
    case kFloat:
      break;
  }
  return messages::floating(f);
}

// ---- places and errors ----

Error Reader::error_at(std::string_view message, std::size_t index) const {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t k = 0; k < index; ++k) {
    if (input_[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  }
  std::size_t column = 0;
  // Counts characters, not bytes: UTF-8 continuation bytes have the form 10xxxxxx and are passed
  // over.
  for (std::size_t k = line_start; k < index; ++k)
    if ((static_cast<unsigned char>(input_[k]) & 0xC0) != 0x80)
      ++column;
  return Error{std::string(message), line, column};
}

// For use after the offending character was consumed: the place includes what lies before the
// cursor.
Error Reader::error(std::string_view message) const {
  return error_at(message, index_);
}

// For use while the offending character is still unread: it is counted as if read, but never
// beyond the end of the input.
Error Reader::peek_error(std::string_view message) const {
  return error_at(message, std::min(input_.size(), index_ + 1));
}

// An error that has a place keeps it, so the innermost position survives the way out through
// nested containers.
Error Reader::place(Error e) const {
  if (e.line != 0)
    return e;
  return error(e.message);
}

Error Reader::invalid_type(std::string_view found, std::string_view expected) const {
  return place(Error{messages::invalid_type(found, expected)});
}

// Reads a scalar of the wrong type so that the error can name it, as in "invalid type: integer
// `-5`, expected a string". If that scalar is itself malformed, its syntax error is returned
// instead. Arrays and objects are named by their opening bracket alone and left unread.
Error Reader::peek_invalid_type(std::string_view expected) {
  switch (peek_or_null()) {
    case 'n':
      eat();
      if (auto r = parse_ident("ull"); !r)
        return r.error();
      return invalid_type("null", expected);
    case 't':
      eat();
      if (auto r = parse_ident("rue"); !r)
        return r.error();
      return invalid_type("boolean `true`", expected);
    case 'f':
      eat();
      if (auto r = parse_ident("alse"); !r)
        return r.error();
      return invalid_type("boolean `false`", expected);
    case '-': {
      eat();
      auto n = parse_integer(false);
      if (!n)
        return n.error();
      return invalid_type(n->describe(), expected);
    }
    case '"': {
      eat();
      std::string s;
      if (auto r = parse_string(s); !r)
        return r.error();
      return invalid_type("string " + debug_quote(s), expected);
    }
    case '[':
      return invalid_type("sequence", expected);
    case '{':
      return invalid_type("map", expected);
    default:
      if (is_digit(peek())) {
        auto n = parse_integer(true);
        if (!n)
          return n.error();
        return invalid_type(n->describe(), expected);
      }
      return peek_error(kExpectedValue);
  }
}

// Returns the next character without consuming it, or -1 at the end. The cast to unsigned keeps
// bytes from 0x80 up from looking like the end mark.
int Reader::skip_white_space() {
  while (index_ < input_.size()) {
    const char c = input_[index_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r')
      return static_cast<unsigned char>(c);
    ++index_;
  }
  return -1;
}

// Counts one more open container; a successful caller balances it with leave(). The limit turns
// very deep nesting into an error, where recursive reading could otherwise exhaust the stack.
Result<void> Reader::enter() {
  if (depth_ >= kMaxDepth)
    return std::unexpected(peek_error(kRecursionLimit));
  ++depth_;
  return {};
}

// For use after the document's value: anything but white space left over is an error.
Result<void> Reader::end() {
  if (skip_white_space() >= 0)
    return std::unexpected(peek_error(kTrailingCharacters));
  return {};
}

// ---- literals and numbers ----

Result<void> Reader::parse_ident(std::string_view rest) {
  // The caller has eaten the first letter and passes the rest. A wrong letter is consumed before
  // the error is made, so `nulx` fails at column 4.
  for (char expected : rest) {
    const int c = next();
    if (c < 0)
      return std::unexpected(error(kEofValue));
    if (c != static_cast<unsigned char>(expected))
      return std::unexpected(error(kExpectedIdent));
  }
  return {};
}

// `positive` is false when the caller has already eaten a minus sign. Despite the name, a fraction
// or exponent is read too and then gives a floating point Number.
Result<Reader::Number> Reader::parse_integer(bool positive) {
  return scan_integer<Keep>(positive);
}

// Runs once the integer digits are consumed. A point or an exponent leads on to the floating point
// scan; otherwise the sign decides between the unsigned and the signed kind.
template <class P>
OMBRIK_JSON_HOT Result<Reader::NumberOf<P>> Reader::scan_number(bool positive,
                                                                std::uint64_t significand) {
  const int c = peek_or_null();
  if (c == '.' || c == 'e' || c == 'E') {
    auto f = c == '.' ? scan_decimal<P>(positive, significand, 0)
                      : scan_exponent<P>(positive, significand, 0);
    if (!f)
      return std::unexpected(std::move(f.error()));
    if constexpr (P::kKeeps)
      return Number{Number::kFloat, 0, 0, *f};
    else
      return {};
  }
  if constexpr (P::kKeeps) {
    if (positive)
      return Number{Number::kUnsigned, significand, 0, 0};
    // -0 and numbers below the signed range become floating point.
    const auto negated = static_cast<std::int64_t>(0 - significand);
    // The subtraction wraps in 64 bits: 5 becomes -5, and 2^63 becomes the lowest signed value,
    // both negative and kept. 2^63 + 1 would come out as a positive number and 0 stays 0, so these
    // two take the floating point path.
    if (negated >= 0)
      return Number{Number::kFloat, 0, 0, -static_cast<double>(significand)};
    return Number{Number::kSigned, 0, negated, 0};
  } else {
    return {};
  }
}

// Reads the digits before any point or exponent. When skipping, no value is gathered, so the
// length of the number doesn't matter.
template <class P>
Result<Reader::NumberOf<P>> Reader::scan_integer(bool positive) {
  const int c = next();
  // Only keeping reads tell the end of input apart; when skipping, the end mark falls through to
  // "invalid number" below.
  if (P::kKeeps && c < 0)
    return std::unexpected(error(kEofValue));
  if (c == '0') {
    // JSON allows no leading zeros: `0` and `0.5` pass, `01` doesn't.
    if (is_digit(peek_or_null()))
      return std::unexpected(peek_error(kInvalidNumber));
    return scan_number<P>(positive, 0);
  }
  if (c < '1' || c > '9')
    return std::unexpected(error(kInvalidNumber));
  std::uint64_t significand = static_cast<std::uint64_t>(c - '0');
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (;;) {
    const int d = peek_or_null();
    if (!is_digit(d))
      return scan_number<P>(positive, significand);
    if constexpr (P::kKeeps) {
      const auto digit = static_cast<std::uint64_t>(d - '0');
      // The digit that no longer fits is left unread, since parse_long_integer counts it as a
      // power of ten.
      if (overflows(significand, digit, kMax)) {
        auto f = parse_long_integer(positive, significand);
        if (!f)
          return std::unexpected(std::move(f.error()));
        return Number{Number::kFloat, 0, 0, *f};
      }
      significand = significand * 10 + digit;
    }
    eat();
  }
}

// Starts on the point. Each digit goes into the significand and lowers the exponent by one, so
// 12.5 becomes 125 with exponent -1. `exponent` is above zero on entry when digits of a long
// integer were dropped.
template <class P>
Result<Reader::RealOf<P>> Reader::scan_decimal(bool positive, std::uint64_t significand,
                                               int exponent) {
  eat();
  int after_point = 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  while (is_digit(peek_or_null())) {
    if constexpr (P::kKeeps) {
      const auto digit = static_cast<std::uint64_t>(peek() - '0');
      // From here on further decimals are dropped: they lie below the significand's last place, so
      // the exponent stays as it is.
      if (overflows(significand, digit, kMax))
        return parse_decimal_overflow(positive, significand, exponent + after_point);
      significand = significand * 10 + digit;
    }
    eat();
    --after_point;
  }
  // A point needs at least one digit after it. The end of the input gets its own message, but only
  // when the value is kept.
  if (after_point == 0) {
    if (!P::kKeeps || peek() >= 0)
      return std::unexpected(peek_error(kInvalidNumber));
    return std::unexpected(peek_error(kEofValue));
  }
  const int c = peek_or_null();
  if (c == 'e' || c == 'E')
    return scan_exponent<P>(positive, significand, exponent + after_point);
  if constexpr (P::kKeeps)
    return f64_from_parts(positive, significand, exponent + after_point);
  else
    return {};
}

// Passes over the decimals that no longer fit, then still honours an exponent behind them.
Result<double> Reader::parse_decimal_overflow(bool positive, std::uint64_t significand,
                                              int exponent) {
  while (is_digit(peek_or_null()))
    eat();
  const int c = peek_or_null();
  if (c == 'e' || c == 'E')
    return scan_exponent<Keep>(positive, significand, exponent);
  return f64_from_parts(positive, significand, exponent);
}

// Starts on the `e`. `starting_exponent` carries the shift from the decimals or dropped digits, so
// 12.5e3 arrives as 125 with -1 and ends as 125 with 2.
template <class P>
Result<Reader::RealOf<P>> Reader::scan_exponent(bool positive, std::uint64_t significand,
                                                int starting_exponent) {
  eat();
  bool positive_exp = true;
  if (peek_or_null() == '+') {
    eat();
  } else if (peek_or_null() == '-') {
    eat();
    positive_exp = false;
  }
  // At least one digit must follow the optional sign.
  const int c = next();
  if (P::kKeeps && c < 0)
    return std::unexpected(error(kEofValue));
  if (!is_digit(c))
    return std::unexpected(error(kInvalidNumber));
  if constexpr (P::kKeeps) {
    int exp = c - '0';
    constexpr int kMax = std::numeric_limits<int>::max();
    while (is_digit(peek_or_null())) {
      const int digit = peek() - '0';
      eat();
      // An exponent too large for an int can't be added up, but its outcome is already settled:
      // zero or out of range.
      if (overflows(exp, digit, kMax))
        return parse_exponent_overflow(positive, significand == 0, positive_exp);
      exp = exp * 10 + digit;
    }
    const long long total = positive_exp ? static_cast<long long>(starting_exponent) + exp
                                         : static_cast<long long>(starting_exponent) - exp;
    // The sum is made in 64 bits and clamped, as the exponent and the shift together may leave the
    // int range.
    const int final_exp = static_cast<int>(std::clamp<long long>(
        total, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
    return f64_from_parts(positive, significand, final_exp);
  } else {
    while (is_digit(peek_or_null()))
      eat();
    return {};
  }
}

// A nonzero number with a huge positive exponent is out of range. With a zero significand or a
// negative exponent the result is zero, with its sign kept, and the remaining digits are consumed
// so that reading goes on after the number.
Result<double> Reader::parse_exponent_overflow(bool positive, bool zero_significand,
                                               bool positive_exp) {
  if (!zero_significand && positive_exp)
    return std::unexpected(error(kNumberOutOfRange));
  while (is_digit(peek_or_null()))
    eat();
  return positive ? 0.0 : -0.0;
}

// Goes on with an integer too long for 64 bits. Each further digit is dropped but raises the
// exponent: 18446744073709551616 becomes 1844674407370955161 with exponent 1. The result is
// floating point even without a point.
Result<double> Reader::parse_long_integer(bool positive, std::uint64_t significand) {
  int exponent = 0;
  for (;;) {
    const int c = peek_or_null();
    if (is_digit(c)) {
      eat();
      ++exponent;
    } else if (c == '.') {
      return scan_decimal<Keep>(positive, significand, exponent);
    } else if (c == 'e' || c == 'E') {
      return scan_exponent<Keep>(positive, significand, exponent);
    } else {
      return f64_from_parts(positive, significand, exponent);
    }
  }
}

// Computes significand * 10^exponent. A negative exponent divides by a positive power, because 10
// is exact as a double while 0.1 isn't: 125 with -1 is 125 / 10 = 12.5.
Result<double> Reader::f64_from_parts(bool positive, std::uint64_t significand, int exponent) {
  double f = static_cast<double>(significand);
  const auto& pow10 = powers_of_ten();
  long long e = exponent;
  for (;;) {
    const long long magnitude = e < 0 ? -e : e;
    if (magnitude < static_cast<long long>(pow10.size())) {
      const double pow = pow10[static_cast<std::size_t>(magnitude)];
      if (e >= 0) {
        f *= pow;
        if (std::isinf(f))
          return std::unexpected(error(kNumberOutOfRange));
      } else {
        f /= pow;
      }
      break;
    }
    // Zero stays zero whatever the exponent, so `0e400` is no range error. This also ends the loop
    // early for very negative exponents, once the divisions have underflowed to zero.
    if (f == 0)
      break;
    if (e >= 0)
      return std::unexpected(error(kNumberOutOfRange));
    // Exponents below -308 are taken in steps. For 5e-320 this gives 5e-308 with -12 left, and the
    // next round divides by 1e12.
    f /= 1e308;
    e += 308;
  }
  return positive ? f : -f;
}

// Shared by the unsigned getters; `name` is the type shown in errors. Negative numbers are read in
// full so that the error can name them. A number with a point or exponent is the wrong type even
// when it is whole, as in 1.0.
Result<std::uint64_t> Reader::unsigned_value(std::uint64_t max, std::string_view name) {
  const int c = skip_white_space();
  if (c < 0)
    return std::unexpected(peek_error(kEofValue));
  Result<Number> n;
  if (c == '-') {
    eat();
    n = parse_integer(false);
  } else if (is_digit(c)) {
    n = parse_integer(true);
  } else {
    return std::unexpected(peek_invalid_type(name));
  }
  if (!n)
    return std::unexpected(std::move(n.error()));
  switch (n->kind) {
    case Number::kUnsigned:
      if (n->u <= max)
        return n->u;
      // An integer of the right kind but beyond `max` is a wrong value, not a wrong type: "invalid
      // value: integer `300`, expected u8".
      return std::unexpected(place(Error{messages::invalid_value(n->describe(), name)}));
    case Number::kSigned:
      return std::unexpected(place(Error{messages::invalid_value(n->describe(), name)}));
    case Number::kFloat:
      break;
  }
  return std::unexpected(invalid_type(n->describe(), name));
}

// ---- strings ----

OMBRIK_JSON_HOT void Reader::Text::literal(std::string_view piece) {
  // With byte escapes on, `out` may rightly hold bytes that aren't UTF-8, so each literal piece is
  // checked by itself. Pieces end at a quote or a backslash, which are ASCII, so no character is
  // cut in two.
  if (byte_escapes && !unicode::is_valid_utf8(piece))
    literal_valid = false;
  out.append(piece);
}

OMBRIK_JSON_HOT bool Reader::Text::valid() const {
  // Without byte escapes one check of the finished text is enough, since the other escapes append
  // well-formed UTF-8.
  return byte_escapes ? literal_valid : unicode::is_valid_utf8(out);
}

// Expects the opening quote to be consumed and consumes the closing one. Plain text is handed to
// the sink in whole runs between escapes rather than byte by byte.
template <class S>
OMBRIK_JSON_HOT Result<void> Reader::scan_string(S& sink) {
  std::size_t start = index_;
  // The text read since `start`; skipping never builds it.
  auto piece = [&] { return std::string_view(input_.data() + start, index_ - start); };
  for (;;) {
    // Bytes from 0x80 up pass through here; whether they form valid UTF-8 is asked only at the
    // closing quote.
    while (index_ < input_.size()) {
      const auto c = static_cast<unsigned char>(input_[index_]);
      if (c == '"' || c == '\\' || c < 0x20)
        break;
      ++index_;
    }
    if (index_ == input_.size())
      return std::unexpected(error(kEofString));
    const char c = input_[index_];
    if (c == '"') {
      sink.literal(piece());
      // Consumed before the check, so an encoding error is placed behind the closing quote.
      ++index_;
      if (!sink.valid())
        return std::unexpected(error(kInvalidCodePoint));
      return {};
    }
    if (c == '\\') {
      sink.literal(piece());
      ++index_;
      OMBRIK_JSON_TRY(scan_escape(sink));
      // The next run begins after the escape, whose characters must not be copied as literal text.
      start = index_;
      continue;
    }
    // A keeping read counts the control character as read, so its error column is one higher than
    // when skipping.
    if (S::kKeeps)
      ++index_;
    return std::unexpected(error(kControlCharacter));
  }
}

// Expects the backslash to be consumed.
template <class S>
Result<void> Reader::scan_escape(S& sink) {
  // The one-letter escapes, and the characters they stand for.
  constexpr std::string_view kLetters = "\"\\/bfnrt";
  // Both strings must keep the same order: `n` is at index 5 in the letters, and index 5 here is
  // the newline.
  constexpr std::string_view kCharacters = "\"\\/\b\f\n\r\t";
  const int c = next();
  if (c < 0)
    return std::unexpected(error(kEofString));
  if (c == 'u') {
    if constexpr (S::kKeeps) {
      return parse_unicode_escape(sink.out, sink.byte_escapes);
    } else {
      // Skipping checks only the four hex digits, not whether surrogates form a pair.
      auto n = decode_hex_escape();
      if (!n)
        return std::unexpected(std::move(n.error()));
      return {};
    }
  }
  const auto letter = kLetters.find(static_cast<char>(c));
  if (letter == std::string_view::npos)
    return std::unexpected(error(kInvalidEscape));
  sink.escaped(kCharacters[letter]);
  return {};
}

// Replaces what `out` held, so one buffer can serve for many keys. The caller has eaten the
// opening quote.
Result<void> Reader::parse_string(std::string& out, bool byte_escapes) {
  out.clear();
  Text text{out, byte_escapes};
  return scan_string(text);
}

Result<void> Reader::parse_unicode_escape(std::string& out, bool byte_escapes) {
  auto n = decode_hex_escape();
  if (!n)
    return std::unexpected(std::move(n.error()));
  if (byte_escapes && *n >= 0xDC80 && *n <= 0xDCFF) {
    out += static_cast<char>(*n & 0xFF);
    return {};
  }
  if (*n >= 0xDC00 && *n <= 0xDFFF)
    return std::unexpected(error(kLoneSurrogate));
  if (*n < 0xD800 || *n > 0xDBFF) {
    push_code_point(*n, out);
    return {};
  }
  // A leading surrogate: its trailing half must follow as a second escape.
  for (char expected : {'\\', 'u'}) {
    // The character is consumed before a mismatch is reported, so the error's place includes it.
    if (peek() < 0)
      return std::unexpected(error(kEofString));
    const bool matches = peek() == expected;
    eat();
    if (!matches)
      return std::unexpected(error(kUnexpectedEndOfHex));
  }
  auto n2 = decode_hex_escape();
  if (!n2)
    return std::unexpected(std::move(n2.error()));
  if (*n2 < 0xDC00 || *n2 > 0xDFFF)
    return std::unexpected(error(kLoneSurrogate));
  push_code_point(((static_cast<std::uint32_t>(*n - 0xD800) << 10) | (*n2 - 0xDC00u)) + 0x10000,
                  out);
  return {};
}

Result<std::uint16_t> Reader::decode_hex_escape() {
  if (input_.size() - index_ < 4) {
    index_ = input_.size();
    return std::unexpected(error(kEofString));
  }
  std::uint16_t value = 0;
  // A bad digit is only noted, and all four characters are consumed first, which puts the error
  // behind the escape. The value built from it is thrown away.
  bool valid = true;
  for (int k = 0; k < 4; ++k) {
    const int h = hex_value(input_[index_ + static_cast<std::size_t>(k)]);
    if (h < 0)
      valid = false;
    value = static_cast<std::uint16_t>((value << 4) | (h & 0xF));
  }
  index_ += 4;
  if (!valid)
    return std::unexpected(error(kInvalidEscape));
  return value;
}

// ---- typed values ----

Result<std::string> Reader::string() {
  const int c = skip_white_space();
  if (c < 0)
    return std::unexpected(peek_error(kEofValue));
  if (c != '"')
    return std::unexpected(peek_invalid_type("a string"));
  eat();
  std::string out;
  OMBRIK_JSON_TRY(parse_string(out));
  return out;
}

// As string(), but with byte escapes on, so a file name that isn't valid UTF-8 can be read back
// byte for byte.
Result<std::filesystem::path> Reader::lossless_path() {
  const int c = skip_white_space();
  if (c < 0)
    return std::unexpected(peek_error(kEofValue));
  if (c != '"')
    return std::unexpected(peek_invalid_type("a string"));
  eat();
  std::string out;
  OMBRIK_JSON_TRY(parse_string(out, true));
  return std::filesystem::path(std::move(out));
}

Result<bool> Reader::boolean() {
  const int c = skip_white_space();
  if (c < 0)
    return std::unexpected(peek_error(kEofValue));
  if (c == 't' || c == 'f') {
    eat();
    OMBRIK_JSON_TRY(parse_ident(c == 't' ? "rue" : "alse"));
    return c == 't';
  }
  return std::unexpected(peek_invalid_type("a boolean"));
}

Result<std::uint64_t> Reader::u64() {
  return unsigned_value(std::numeric_limits<std::uint64_t>::max(), "u64");
}

Result<std::uint32_t> Reader::u32() {
  auto v = unsigned_value(std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!v)
    return std::unexpected(std::move(v.error()));
  // The cast loses nothing, as unsigned_value has already held the number to the 32-bit maximum.
  return static_cast<std::uint32_t>(*v);
}

Result<std::uint8_t> Reader::u8() {
  auto v = unsigned_value(std::numeric_limits<std::uint8_t>::max(), "u8");
  if (!v)
    return std::unexpected(std::move(v.error()));
  return static_cast<std::uint8_t>(*v);
}

Result<void> Reader::null() {
  const int c = skip_white_space();
  if (c < 0)
    return std::unexpected(peek_error(kEofValue));
  if (c != 'n')
    return std::unexpected(peek_invalid_type("unit"));
  eat();
  return parse_ident("ull");
}

// On anything but an `n`, the end of input included, only white space is consumed and false
// returned, so the getter called next reads the value or reports the error. A misspelt null is an
// error here.
Result<bool> Reader::consume_null() {
  if (skip_white_space() != 'n')
    return false;
  eat();
  OMBRIK_JSON_TRY(parse_ident("ull"));
  return true;
}

Result<std::optional<std::string>> Reader::optional_string() {
  auto is_null = consume_null();
  if (!is_null)
    return std::unexpected(std::move(is_null.error()));
  if (*is_null)
    return std::nullopt;
  auto s = string();
  if (!s)
    return std::unexpected(std::move(s.error()));
  return std::move(*s);
}

Result<std::optional<std::uint64_t>> Reader::optional_u64() {
  auto is_null = consume_null();
  if (!is_null)
    return std::unexpected(std::move(is_null.error()));
  if (*is_null)
    return std::nullopt;
  auto v = u64();
  if (!v)
    return std::unexpected(std::move(v.error()));
  return *v;
}

Result<std::vector<std::string>> Reader::string_list() {
  std::vector<std::string> out;
  // The element reader calls string(), so a null or a number in the list fails the whole list.
  auto r = read_array(*this, out, [](Reader& reader) { return reader.string(); });
  if (!r)
    return std::unexpected(std::move(r.error()));
  return out;
}

// ---- enumerations ----

Result<std::size_t> Reader::variant_name(std::span<const std::string_view> names) {
  const int c = skip_white_space();
  if (c < 0)
    return std::unexpected(peek_error(kEofValue));
  if (c != '"')
    return std::unexpected(peek_invalid_type("variant identifier"));
  eat();
  std::string name;
  OMBRIK_JSON_TRY(parse_string(name));
  // The result is the position in `names`, so the order of that list matters to the caller. An
  // unknown name is reported with the full list, placed behind its closing quote.
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name)
      return i;
  return std::unexpected(place(Error{messages::unknown_variant(name, names)}));
}

// Accepts a variant without data in two forms, `"name"` and `{"name": null}`, with the same
// result.
Result<std::size_t> Reader::variant(std::span<const std::string_view> names) {
  const int c = skip_white_space();
  if (c == '"')
    return variant_name(names);
  if (c < 0)
    return std::unexpected(peek_error(kEofValue));
  // Another type is reported as "expected value", without being read or named.
  if (c != '{')
    return std::unexpected(peek_error(kExpectedValue));
  OMBRIK_JSON_TRY(enter());
  eat();
  auto index = variant_name(names);
  if (!index)
    return index;
  OMBRIK_JSON_TRY(object_colon());
  OMBRIK_JSON_TRY(null());
  leave();
  // The object form holds exactly one entry: after the null only `}` will do, and a comma with a
  // second key fails.
  const int close = skip_white_space();
  if (close == '}') {
    eat();
    return index;
  }
  if (close < 0)
    return std::unexpected(error(kEofObject));
  return std::unexpected(error(kExpectedValue));
}

// ---- containers ----

OMBRIK_JSON_HOT std::expected<int, std::string_view> Reader::next_entry(bool& first, char close) {
  // Moves to the next entry and returns its first character unread, or kClosed with the bracket
  // also unread, for end_object or end_array to consume. Errors are bare texts that the caller
  // places. For `[1,2]` the calls give `1`, `2` and kClosed.
  const bool object = close == '}';
  int c = skip_white_space();
  if (c == close)
    return kClosed;
  // A comma counts as a separator only after an entry. In `[,1]` it is returned as the first
  // character of an entry and rejected by whoever reads that entry.
  if (c == ',' && !first) {
    eat();
    c = skip_white_space();
  } else if (c >= 0) {
    if (!first)
      return std::unexpected(object ? kExpectedObjectCommaOrEnd : kExpectedListCommaOrEnd);
    first = false;
  } else {
    return std::unexpected(object ? kEofObject : kEofList);
  }
  // Reached only after a comma or at a first entry, so a closing bracket here means `[1,]`.
  if (c == close)
    return std::unexpected(kTrailingComma);
  if (c < 0)
    return std::unexpected(kEofValue);
  return c;
}

// Returns false at the closing brace. The colon isn't read here, so that object() can refuse a
// duplicate key before looking further.
Result<bool> Reader::next_key(bool& first, std::string& key) {
  auto c = next_entry(first, '}');
  if (!c)
    return std::unexpected(peek_error(c.error()));
  if (*c == kClosed)
    return false;
  if (*c != '"')
    return std::unexpected(peek_error(kKeyMustBeString));
  eat();
  OMBRIK_JSON_TRY(parse_string(key));
  return true;
}

Result<void> Reader::object_colon() {
  const int c = skip_white_space();
  if (c == ':') {
    eat();
    return {};
  }
  if (c < 0)
    return std::unexpected(peek_error(kEofObject));
  return std::unexpected(peek_error(kExpectedColon));
}

// After a normal read only the closing brace is left. The other branches matter when reading
// stopped early, and object() then prefers the earlier error.
Result<void> Reader::end_object() {
  const int c = skip_white_space();
  if (c == '}') {
    eat();
    return {};
  }
  if (c == ',')
    return std::unexpected(peek_error(kTrailingComma));
  if (c < 0)
    return std::unexpected(peek_error(kEofObject));
  return std::unexpected(peek_error(kTrailingCharacters));
}

// Also catches a tuple with too many elements: its reader stops after the expected number and the
// next comma ends up here.
Result<void> Reader::end_array() {
  const int c = skip_white_space();
  if (c == ']') {
    eat();
    return {};
  }
  if (c == ',') {
    eat();
    if (skip_white_space() == ']')
      return std::unexpected(peek_error(kTrailingComma));
    return std::unexpected(peek_error(kTrailingCharacters));
  }
  if (c < 0)
    return std::unexpected(peek_error(kEofList));
  return std::unexpected(peek_error(kTrailingCharacters));
}

// Reads an object against a table of fields. `on_field` gets the position of the field in that
// table and must read its value, with the cursor just past the colon. Unknown keys are skipped,
// though their values must still be valid JSON.
Result<void> Reader::object(std::string_view expected, std::span<const Field> fields,
                            FunctionRef<Result<void>(std::size_t)> on_field) {
  // `seen` has one bit per field, and a shift by 64 or more would be undefined.
  if (fields.size() > 64)
    fatal("json::Reader::object: more than 64 fields");
  const int c = skip_white_space();
  if (c < 0)
    return std::unexpected(peek_error(kEofValue));
  if (c != '{')
    return std::unexpected(peek_invalid_type(expected));
  OMBRIK_JSON_TRY(enter());
  eat();
  std::uint64_t seen = 0;
  auto fields_read = for_each_key([&](const std::string& key) -> Result<void> {
    const std::size_t index = find_field(fields, key);
    if (index == fields.size()) {
      OMBRIK_JSON_TRY(object_colon());
      return skip();
    }
    const std::uint64_t bit = std::uint64_t{1} << index;
    // Name and alias share one bit, so giving both counts as a duplicate, reported under the main
    // name.
    if (seen & bit)
      return failure(messages::duplicate_field(fields[index].name));
    seen |= bit;
    OMBRIK_JSON_TRY(object_colon());
    return on_field(index);
  });
  if (fields_read) {
    // Checked only when every key was read without error; the first missing field in table order
    // is the one named.
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (fields[i].required && !(seen & (std::uint64_t{1} << i))) {
        fields_read = failure(messages::missing_field(fields[i].name));
        break;
      }
  }
  leave();
  // Runs even after a failure, because it moves the cursor on which place() below relies. For `{}`
  // with a required field missing it consumes the brace, and the error lands at column 2.
  auto closed = end_object();
  if (!fields_read)
    return std::unexpected(place(std::move(fields_read.error())));
  return closed;
}

// `on_element` must consume exactly one element, with the cursor on its first character.
Result<void> Reader::array(FunctionRef<Result<void>()> on_element) {
  const int c = skip_white_space();
  if (c < 0)
    return std::unexpected(peek_error(kEofValue));
  if (c != '[')
    return std::unexpected(peek_invalid_type("a sequence"));
  OMBRIK_JSON_TRY(enter());
  eat();
  // The lambda catches the early returns of the loop, so leave() and end_array() below run on
  // failure as well.
  auto elements = [&]() -> Result<void> {
    bool first = true;
    for (;;) {
      auto more = next_entry(first, ']');
      if (!more)
        return std::unexpected(peek_error(more.error()));
      if (*more == kClosed)
        return {};
      OMBRIK_JSON_TRY(on_element());
    }
  }();
  leave();
  auto closed = end_array();
  if (!elements)
    return std::unexpected(place(std::move(elements.error())));
  return closed;
}

// Reads an array of exactly `length` elements; `on_element` gets the position of each.
Result<void> Reader::tuple(std::size_t length, std::string_view expected,
                           FunctionRef<Result<void>(std::size_t)> on_element) {
  const int c = skip_white_space();
  if (c < 0)
    return std::unexpected(peek_error(kEofValue));
  if (c != '[')
    return std::unexpected(peek_invalid_type(expected));
  OMBRIK_JSON_TRY(enter());
  eat();
  auto elements = [&]() -> Result<void> {
    bool first = true;
    for (std::size_t i = 0; i < length; ++i) {
      auto more = next_entry(first, ']');
      if (!more)
        return std::unexpected(peek_error(more.error()));
      // Too short: `[1]` for a length of 2 gives "invalid length 1", placed once the closing
      // bracket is consumed.
      if (*more == kClosed)
        return failure(messages::invalid_length(i, expected));
      OMBRIK_JSON_TRY(on_element(i));
    }
    return {};
  }();
  leave();
  auto closed = end_array();
  if (!elements)
    return std::unexpected(place(std::move(elements.error())));
  return closed;
}

// Passes over one value of whatever kind while checking its syntax. Each round of the outer loop
// reads a scalar or opens a container; the inner loop then takes a comma or closes containers, and
// in an object the next key follows. For `[1,{"a":2}]` the `[` is saved in `frames` while the
// object is read and taken back when its `}` closes.
Result<void> Reader::skip() {
  // Iterative, so that skipping needs no stack of its own; `frames` holds the brackets of the
  // containers opened here beneath the innermost one (`enclosing`).
  std::array<char, kMaxDepth + 1> frames{};
  std::size_t count = 0;
  // The number of containers opened here and not yet closed, needed for the depth limit; `count`
  // is only the number saved in `frames`.
  std::size_t open = 0;
  char enclosing = 0;
  for (;;) {
    const int c = skip_white_space();
    if (c < 0)
      return std::unexpected(peek_error(kEofValue));
    char frame = 0;
    switch (c) {
      case 'n':
        eat();
        OMBRIK_JSON_TRY(parse_ident("ull"));
        break;
      case 't':
        eat();
        OMBRIK_JSON_TRY(parse_ident("rue"));
        break;
      case 'f':
        eat();
        OMBRIK_JSON_TRY(parse_ident("alse"));
        break;
      case '-':
        eat();
        OMBRIK_JSON_TRY(scan_integer<Skip>(false));
        break;
      case '"': {
        eat();
        Skip text;
        OMBRIK_JSON_TRY(scan_string(text));
        break;
      }
      case '[':
      case '{':
        // Containers entered by the typed readers count as well, so a skipped value obeys the same
        // limit as one that is read.
        if (depth_ + open >= kMaxDepth)
          return std::unexpected(peek_error(kRecursionLimit));
        if (enclosing != 0)
          frames[count++] = enclosing;
        enclosing = 0;
        ++open;
        eat();
        frame = static_cast<char>(c);
        break;
      default:
        if (!is_digit(c))
          return std::unexpected(peek_error(kExpectedValue));
        OMBRIK_JSON_TRY(scan_integer<Skip>(true));
        break;
    }
    // False right after an opening bracket, where a comma would have no entry before it; `[,` then
    // fails as "expected value".
    bool accept_comma;
    if (frame != 0) {
      accept_comma = false;
    } else if (enclosing != 0) {
      accept_comma = true;
      frame = enclosing;
      enclosing = 0;
    } else if (count > 0) {
      accept_comma = true;
      frame = frames[--count];
    } else {
      return {};
    }
    // A loop, since one value may end several containers at once, as in `[[1]]`. After a comma the
    // next entry must follow, so `[1,]` fails in the next round.
    for (;;) {
      const int d = skip_white_space();
      if (d == ',' && accept_comma) {
        eat();
        break;
      }
      // The closing bracket must be of the kind that opened the container, so `[1}` is an error.
      if (!((d == ']' && frame == '[') || (d == '}' && frame == '{'))) {
        if (d < 0)
          return std::unexpected(peek_error(frame == '[' ? kEofList : kEofObject));
        if (accept_comma)
          return std::unexpected(
              peek_error(frame == '[' ? kExpectedListCommaOrEnd : kExpectedObjectCommaOrEnd));
        break;
      }
      eat();
      --open;
      // Nothing is saved beneath, so this was the outermost container opened here and the value is
      // complete.
      if (count == 0)
        return {};
      frame = frames[--count];
      accept_comma = true;
    }
    // In an object a key and its colon come before the next round reads the value.
    if (frame == '{') {
      const int q = skip_white_space();
      if (q == '"') {
        eat();
      } else if (q < 0) {
        return std::unexpected(peek_error(kEofObject));
      } else {
        return std::unexpected(peek_error(kKeyMustBeString));
      }
      Skip key;
      OMBRIK_JSON_TRY(scan_string(key));
      const int colon = skip_white_space();
      if (colon == ':') {
        eat();
      } else if (colon < 0) {
        return std::unexpected(peek_error(kEofObject));
      } else {
        return std::unexpected(peek_error(kExpectedColon));
      }
    }
    enclosing = frame;
  }
}

// Returns the text of the next value as it stands, without the white space around it. skip()
// checks its syntax on the way. The view points into the reader's input and is good only as long
// as those characters are.
Result<std::string_view> Reader::raw() {
  skip_white_space();
  const std::size_t start = index_;
  OMBRIK_JSON_TRY(skip());
  return input_.substr(start, index_ - start);
}

}  // namespace ombrik::json
