// The JSON writer: builds one document, value by value, in the order of the calls.
//
// Keys come out in the order they are written, so a record writes its fields in its declared
// order; objects built at run time whose keys must be sorted go through write_value (value.hpp).
// Texts are written as UTF-8 with `"`, `\` and the control characters escaped (\b \f \n \r \t,
// the others as \u00xx); "/" and every other character are written as they are.
//
// Calls out of order (a value in an object without its key, a key outside an object, a second
// top-level value, an end that matches no begin) are programming errors and end the process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"

namespace ombrik::json {

enum class Style {
  // No space or line break anywhere.
  kCompact,
  // Each key and each array item on its own line, indented by two spaces per level, ": " between
  // key and value; empty containers as {} and []; no final newline.
  kPretty,
};

class Writer {
 public:
  explicit Writer(Style style = Style::kCompact) : style_(style) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  // The next key of the current object; its value must follow.
  Writer& key(std::string_view name);

  // A string. Ill-formed UTF-8 is written as U+FFFD, so that the output always reads back.
  Writer& string(std::string_view text);
  Writer& boolean(bool value);
  Writer& u64(std::uint64_t value);
  Writer& i64(std::int64_t value);
  // The shortest text that reads back as `value` ("1.5", "100.0", "1e20"); null when not finite.
  Writer& f64(double value);
  Writer& null();
  // The value, or null when there is none.
  Writer& optional_string(const std::optional<std::string>& text);
  Writer& optional_u64(std::optional<std::uint64_t> value);
  // An array of strings.
  Writer& string_list(std::span<const std::string> texts);

  // A path as the string of its text; a path that is not valid UTF-8 fails with "path contains
  // invalid UTF-8 characters" and writes nothing (the document should then be dropped).
  ombrik::Result<void> path(const std::filesystem::path& path);
  // A path that is always written and reads back byte for byte with Reader::lossless_path():
  // each byte of an ill-formed UTF-8 sequence becomes the escape \udc80 to \udcff (a lone
  // trailing surrogate, which no valid text holds); a valid UTF-8 path is written as path() does.
  Writer& lossless_path(const std::filesystem::path& path);

  // The text written so far; a whole document once complete() holds.
  const std::string& text() const& { return out_; }
  std::string take() && { return std::move(out_); }
  // One whole top-level value has been written.
  bool complete() const { return done_; }

 private:
  struct Frame {
    bool object;
    bool has_value = false;
    // In an object: a key was written and its value is due.
    bool key_written = false;
  };

  // Separators and checks before a value at the current place.
  void before_value();
  void after_value();
  void new_line(std::size_t level);
  // Ill-formed UTF-8 becomes U+FFFD, or with `byte_escapes` one \udcXX escape per byte.
  void write_string(std::string_view text, bool byte_escapes = false);

  Style style_;
  std::string out_;
  std::vector<Frame> stack_;
  bool done_ = false;
};

}  // namespace ombrik::json
