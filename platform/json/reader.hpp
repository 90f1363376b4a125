// The strict JSON reader: one pass over a document, pulling typed values in the order the caller
// asks for them.
//
// Every call reads one value at the current place, after any white space (space, tab, line feed,
// carriage return). A failure ends the read: the Reader is then left where it stopped and must
// not be used further. Errors carry the messages below and the place where the read stopped
// ("... at line L column C", the column counting the characters of that line read so far):
//   "invalid type: {found}, expected {what}"   found: null, boolean `true`, integer `5`,
//                                              floating point `1.5`, string "x", map, sequence
//   "invalid value: integer `-1`, expected u64"
//   "missing field `{}`", "duplicate field `{}`", "unknown variant `{}`, expected ..."
//   "invalid length {n}, expected {what}", "trailing characters", "recursion limit exceeded",
//   and the syntax messages ("EOF while parsing a value", "expected `,` or `}`", "expected `:`",
//   "key must be a string", "trailing comma", "invalid escape", "invalid number",
//   "number out of range", "invalid unicode code point", "expected value", "expected ident",
//   "control character (\u0000-\u001F) found while parsing a string", ...).
//
// A record reader is a function over a Reader& that calls object() with its field table and reads
// each field's value in the handler; see tests/record_test.cpp for samples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/json/error.hpp"

namespace ombrik::json {

// A non-owning reference to a callable; the callable must outlive the call it is passed to.
template <class Signature>
class FunctionRef;

template <class R, class... Args>
class FunctionRef<R(Args...)> {
 public:
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> &&
           std::is_invocable_r_v<R, F&, Args...>)
      FunctionRef(F&& f)  // NOLINT: implicit by design, like a function pointer
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* object, Args... args) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(object))(std::forward<Args>(args)...);
        }) {}

  R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

 private:
  void* object_;
  R (*call_)(void*, Args...);
};

// One key of a record, in the record's declared order.
struct Field {
  std::string_view name;
  // Absence fails the read with "missing field `name`"; otherwise the record keeps the value it
  // held before the read (its default).
  bool required = true;
  // A second key that fills the same field; both in one object is a duplicated field.
  std::string_view alias = {};
};

class Reader {
 public:
  // Containers may nest this deep; one more level fails with "recursion limit exceeded".
  static constexpr std::size_t kMaxDepth = 127;

  // `input` (the document's bytes) must outlive the Reader.
  explicit Reader(std::string_view input) : input_(input) {}

  // A JSON string, checked to be valid UTF-8 ("invalid unicode code point"); expected "a string".
  Result<std::string> string();
  // A JSON string read as a path, as Writer::lossless_path writes it: like string(), except that
  // each lone escape \udc80 to \udcff stands for one byte 0x80 to 0xFF; expected "a string".
  Result<std::filesystem::path> lossless_path();
  // true or false; expected "a boolean".
  Result<bool> boolean();
  // A number without fraction or exponent, not negative, within the type's range. Fractions and
  // overflowing numbers fail as "invalid type: floating point `…`", negative ones and those out of
  // range as "invalid value: integer `…`"; expected "u64", "u32", "u8".
  Result<std::uint64_t> u64();
  Result<std::uint32_t> u32();
  Result<std::uint8_t> u8();
  // null and nothing else; expected "unit".
  Result<void> null();

  // Reads a null if one comes next and tells whether it did; leaves any other value unread.
  Result<bool> consume_null();
  // An optional value: null gives none, anything else is read as the value.
  Result<std::optional<std::string>> optional_string();
  Result<std::optional<std::uint64_t>> optional_u64();
  // An array of strings; expected "a sequence".
  Result<std::vector<std::string>> string_list();

  // A value of an enumeration without data: one of `names` as a string, or an object whose only
  // key is one of them with the value null. Gives the index in `names`; another name fails with
  // "unknown variant `x`, expected one of `a`, `b`, `c`".
  Result<std::size_t> variant(std::span<const std::string_view> names);

  // An object read as the record described by `fields`; `expected` names it in type errors
  // ("struct Member"). Keys are matched exactly; for each listed key `on_field(index)` must read
  // its value; unlisted keys are skipped with their values; a listed key seen twice fails with
  // "duplicate field"; after the closing brace the first absent required field, in table order,
  // fails with "missing field". An error returned by `on_field` without a place (failure()) is
  // placed after the object's end. At most 64 fields.
  Result<void> object(std::string_view expected, std::span<const Field> fields,
                      FunctionRef<Result<void>(std::size_t)> on_field);

  // An array; `on_element()` must read one element each time it is called. Expected "a sequence".
  Result<void> array(FunctionRef<Result<void>()> on_element);

  // An array of exactly `length` elements, `on_element(i)` reading each; fewer fail with
  // "invalid length {n}, expected {expected}", more with "trailing characters".
  Result<void> tuple(std::size_t length, std::string_view expected,
                     FunctionRef<Result<void>(std::size_t)> on_element);

  // Skips one well-formed value of any kind (its strings are not checked for UTF-8).
  Result<void> skip();
  // Skips one well-formed value and gives its text, for reading it again with another Reader.
  Result<std::string_view> raw();
  // Any value as a tree (include value.hpp to call it); a key repeated in one object fails with
  // "duplicate field".
  Result<nlohmann::json> value();

  // Succeeds when only white space remains; else "trailing characters".
  Result<void> end();

  // `error` placed at the current position if it has no place yet.
  Error place(Error error) const;

 private:
  // A number as it was read: non-negative integers within u64, negative ones within i64, the
  // others (fractions, exponents, overflowing integers, -0) as floating point.
  struct Number {
    enum Kind { kUnsigned, kSigned, kFloat } kind = kUnsigned;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
    // As type errors name it: "integer `5`", "floating point `1.5`".
    std::string describe() const;
  };

  int peek() const {
    return index_ < input_.size() ? static_cast<unsigned char>(input_[index_]) : -1;
  }
  int peek_or_null() const { return index_ < input_.size() ? peek() : 0; }
  void eat() { ++index_; }
  int next() { return index_ < input_.size() ? static_cast<unsigned char>(input_[index_++]) : -1; }
  // Skips white space and gives the next byte, unread, or -1 at the end.
  int skip_white_space();

  // The error `message` at the current position, and one byte further (the byte just peeked).
  Error error(std::string_view message) const;
  Error peek_error(std::string_view message) const;
  Error error_at(std::string_view message, std::size_t index) const;
  Error invalid_type(std::string_view found, std::string_view expected) const;
  // The type error for the value that starts here, which is read to be described.
  Error peek_invalid_type(std::string_view expected);

  Result<void> enter();
  void leave() { --depth_; }

  Result<void> parse_ident(std::string_view rest);

  // What a scan does with what it reads. With Keep it builds the value: a number, or the text of
  // a string into a Text; with Skip it only checks the syntax, for skip(), and checks less: a
  // string's \u escapes need only be four hex digits and its text need not be UTF-8, numbers have
  // no range, a number cut short by the end of the input is an "invalid number", and a control
  // character in a string is reported where it stands rather than after it.
  struct Keep {
    static constexpr bool kKeeps = true;
  };
  struct Skip {
    static constexpr bool kKeeps = false;
    void literal(std::string_view) {}
    void escaped(char) {}
    bool valid() const { return true; }
  };
  // A string's text, decoded into `out`; with `byte_escapes`, the lone escapes \udc80 to \udcff
  // give raw bytes (see lossless_path()).
  struct Text {
    static constexpr bool kKeeps = true;
    std::string& out;
    bool byte_escapes = false;
    // With byte escapes `out` may hold raw bytes, so the text as written is checked piece by
    // piece (a piece ends at an ASCII byte, never inside a character).
    bool literal_valid = true;
    void literal(std::string_view piece);
    void escaped(char c) { out += c; }
    bool valid() const;
  };
  template <class P>
  using NumberOf = std::conditional_t<P::kKeeps, Number, std::monostate>;
  template <class P>
  using RealOf = std::conditional_t<P::kKeeps, double, std::monostate>;

  // The number whose first character (after any minus sign) comes next.
  Result<Number> parse_integer(bool positive);
  template <class P>
  Result<NumberOf<P>> scan_integer(bool positive);
  template <class P>
  Result<NumberOf<P>> scan_number(bool positive, std::uint64_t significand);
  template <class P>
  Result<RealOf<P>> scan_decimal(bool positive, std::uint64_t significand, int exponent);
  template <class P>
  Result<RealOf<P>> scan_exponent(bool positive, std::uint64_t significand, int starting_exponent);
  Result<double> parse_decimal_overflow(bool positive, std::uint64_t significand, int exponent);
  Result<double> parse_exponent_overflow(bool positive, bool zero_significand, bool positive_exp);
  Result<double> parse_long_integer(bool positive, std::uint64_t significand);
  Result<double> f64_from_parts(bool positive, std::uint64_t significand, int exponent);
  Result<std::uint64_t> unsigned_value(std::uint64_t max, std::string_view name);

  // The string whose opening quote was just read, into `out` (see Text).
  Result<void> parse_string(std::string& out, bool byte_escapes = false);
  template <class S>
  Result<void> scan_string(S& sink);
  template <class S>
  Result<void> scan_escape(S& sink);
  Result<void> parse_unicode_escape(std::string& out, bool byte_escapes);
  Result<std::uint16_t> decode_hex_escape();

  // Steps to the next entry of the container closed by `close` ('}' or ']'), past the comma that
  // parts it from the one before: gives the entry's first byte, left unread, or kClosed at the
  // closing bracket (left unread too). A failure is the message of the syntax error at the next
  // byte, for peek_error().
  static constexpr int kClosed = -1;
  std::expected<int, std::string_view> next_entry(bool& first, char close);
  // The next key of an object, or none at its closing brace (left unread).
  Result<bool> next_key(bool& first, std::string& key);
  // Reads the keys of the object whose opening brace was just read, up to its closing brace (left
  // unread); after each, `on_key(key)` must read the colon and the value.
  template <class OnKey>
  Result<void> for_each_key(OnKey&& on_key) {
    bool first = true;
    std::string key;
    for (;;) {
      auto more = next_key(first, key);
      if (!more)
        return std::unexpected(std::move(more.error()));
      if (!*more)
        return {};
      if (auto read = on_key(key); !read)
        return read;
    }
  }
  Result<void> object_colon();
  Result<void> end_object();
  Result<void> end_array();
  Result<std::size_t> variant_name(std::span<const std::string_view> names);

  std::string_view input_;
  std::size_t index_ = 0;
  // Containers open around the current place, against kMaxDepth.
  std::size_t depth_ = 0;
};

// Stores a read value in `target`, or passes its error on; for field handlers:
//   case 0: return json::assign(member.name, reader.string());
template <class T, class U>
Result<void> assign(T& target, Result<U>&& value) {
  if (!value)
    return std::unexpected(std::move(value.error()));
  target = std::move(*value);
  return {};
}

// Reads an array whose elements `read_one(reader)` reads (each a Result<T>) into `out`.
template <class T, class F>
Result<void> read_array(Reader& reader, std::vector<T>& out, F&& read_one) {
  return reader.array([&]() -> Result<void> {
    auto element = read_one(reader);
    if (!element)
      return std::unexpected(std::move(element.error()));
    out.push_back(std::move(*element));
    return {};
  });
}

// Reads a whole document: `read(reader)` gives the value, then only white space may follow. An
// error without a place is placed where the read stopped.
template <class F>
auto read_document(std::string_view input, F&& read) -> std::invoke_result_t<F&, Reader&> {
  Reader reader(input);
  auto result = read(reader);
  if (!result)
    return std::unexpected(reader.place(std::move(result.error())));
  if (auto end = reader.end(); !end)
    return std::unexpected(std::move(end.error()));
  return result;
}

}  // namespace ombrik::json
