/*
 * Appends JSON to out_ piece by piece and works out commas, line breaks and indentation from a
 * stack of open containers. A scalar runs before_value, adds its text and runs after_value; a
 * container runs the first when it opens and the second when it closes. In an object, key writes
 * the separator, and before_value then only uses up the key. stack_ and done_ enforce the order of
 * calls, and a call that does not fit ends in fatal.
 */
#include "platform/json/writer.hpp"

#include <unicode/utf8.h>

#include <charconv>
#include <cmath>

#include "platform/base/unicode.hpp"
#include "platform/json/text.hpp"

namespace ombrik::json {

// `level` is the number of containers around the new line. Members pass the stack size with their
// container still on it, while closing brackets pass it after the pop and so stand one step
// further left.
void Writer::new_line(std::size_t level) {
  if (style_ != Style::kPretty)
    return;
  out_ += '\n';
  out_.append(2 * level, ' ');
}

void Writer::before_value() {
  if (stack_.empty()) {
    if (done_)
      fatal("json::Writer: a second top-level value");
    return;
  }
  Frame& top = stack_.back();
  if (top.object) {
    if (!top.key_written)
      fatal("json::Writer: a value in an object without its key");
    // Uses up the key, so that a second value needs a new one. The comma and line break were
    // already written by key().
    top.key_written = false;
    return;
  }
  if (top.has_value)
    out_ += ',';
  new_line(stack_.size());
  top.has_value = true;
}

void Writer::after_value() {
  // A container pops its own frame before calling this, so closing the outermost one finds the
  // stack empty and completes the document.
  if (stack_.empty())
    done_ = true;
}

Writer& Writer::begin_object() {
  before_value();
  out_ += '{';
  stack_.push_back(Frame{.object = true});
  return *this;
}

Writer& Writer::end_object() {
  // The empty test comes first because back() requires an element.
  if (stack_.empty() || !stack_.back().object || stack_.back().key_written)
    fatal("json::Writer: end_object without an open object or with a key left without value");
  // Read before the pop discards the frame. With nothing inside, no line break is written and the
  // result is "{}".
  const bool has_value = stack_.back().has_value;
  stack_.pop_back();
  if (has_value)
    new_line(stack_.size());
  out_ += '}';
  after_value();
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  out_ += '[';
  stack_.push_back(Frame{.object = false});
  return *this;
}

Writer& Writer::end_array() {
  if (stack_.empty() || stack_.back().object)
    fatal("json::Writer: end_array without an open array");
  const bool has_value = stack_.back().has_value;
  stack_.pop_back();
  if (has_value)
    new_line(stack_.size());
  out_ += ']';
  after_value();
  return *this;
}

Writer& Writer::key(std::string_view name) {
  if (stack_.empty() || !stack_.back().object || stack_.back().key_written)
    fatal("json::Writer: a key outside an object or after another key");
  Frame& top = stack_.back();
  // has_value still refers to earlier members here; it is set just below, so the first key gets no
  // comma.
  if (top.has_value)
    out_ += ',';
  new_line(stack_.size());
  top.has_value = true;
  top.key_written = true;
  write_string(name);
  out_ += style_ == Style::kPretty ? ": " : ":";
  return *this;
}

void Writer::write_string(std::string_view text, bool byte_escapes) {
  static constexpr char kHex[] = "0123456789abcdef";
  out_ += '"';
  const bool well_formed = unicode::is_valid_utf8(text);
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  std::size_t run = 0;  // start of the bytes not yet copied
  for (int32_t i = 0; i < length;) {
    const std::uint8_t c = s[i];
    // Decoding is needed only if the text has an ill-formed sequence somewhere; otherwise bytes
    // from 0x80 up simply stay in the run.
    if (c >= 0x80 && !well_formed) {
      const int32_t start = i;
      UChar32 cp;
      U8_NEXT(s, i, length, cp);
      // A valid character leaves `run` alone and is copied with its neighbours later.
      if (cp < 0) {
        out_.append(text.substr(run, static_cast<std::size_t>(start) - run));
        if (byte_escapes) {
          // The bytes of an ill-formed sequence are all 0x80 or above.
          for (int32_t k = start; k < i; ++k) {
            out_ += "\\udc";
            out_ += kHex[s[k] >> 4];
            out_ += kHex[s[k] & 0xF];
          }
        } else {
          out_ += "\xEF\xBF\xBD";
        }
        run = static_cast<std::size_t>(i);
      }
      continue;
    }
    ++i;
    if (c >= 0x20 && c != '"' && c != '\\')
      continue;
    // i already stands behind the special character, so the run ends at i - 1 and the next one
    // starts at i.
    out_.append(text.substr(run, static_cast<std::size_t>(i - 1) - run));
    run = static_cast<std::size_t>(i);
    switch (c) {
      case '"':
        out_ += "\\\"";
        break;
      case '\\':
        out_ += "\\\\";
        break;
      case '\b':
        out_ += "\\b";
        break;
      case '\f':
        out_ += "\\f";
        break;
      case '\n':
        out_ += "\\n";
        break;
      case '\r':
        out_ += "\\r";
        break;
      case '\t':
        out_ += "\\t";
        break;
      default:
        out_ += "\\u00";
        out_ += kHex[c >> 4];
        out_ += kHex[c & 0xF];
    }
  }
  // Copies what follows the last replacement, which is the whole text if there was none.
  out_.append(text.substr(run));
  out_ += '"';
}

Writer& Writer::string(std::string_view text) {
  before_value();
  write_string(text);
  after_value();
  return *this;
}

Writer& Writer::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
  after_value();
  return *this;
}

Writer& Writer::u64(std::uint64_t value) {
  before_value();
  // 2^64-1 has 20 digits, so the buffer always suffices and `ec` needs no check.
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out_.append(buffer, end);
  after_value();
  return *this;
}

Writer& Writer::i64(std::int64_t value) {
  before_value();
  // The longest case is -2^63, a sign and 19 digits.
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out_.append(buffer, end);
  after_value();
  return *this;
}

Writer& Writer::f64(double value) {
  before_value();
  // JSON has no infinity or NaN, and format_float ends the process on them, so the test must come
  // before the call.
  out_ += std::isfinite(value) ? format_float(value) : "null";
  after_value();
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  after_value();
  return *this;
}

Writer& Writer::optional_string(const std::optional<std::string>& text) {
  // string() and null() do their own bookkeeping; calling before_value here as well would count
  // the value twice.
  return text ? string(*text) : null();
}

Writer& Writer::optional_u64(std::optional<std::uint64_t> value) {
  return value ? u64(*value) : null();
}

Writer& Writer::string_list(std::span<const std::string> texts) {
  begin_array();
  for (const auto& text : texts)
    string(text);
  return end_array();
}

ombrik::Result<void> Writer::path(const std::filesystem::path& path) {
  const std::string& native = path.native();
  // Tested before anything is written, so after a failure the writer is unchanged and can take
  // another value.
  if (!unicode::is_valid_utf8(native))
    return fail("path contains invalid UTF-8 characters");
  string(native);
  return {};
}

Writer& Writer::lossless_path(const std::filesystem::path& path) {
  before_value();
  // Calls write_string directly because string() would replace ill-formed bytes with U+FFFD and
  // lose them.
  write_string(path.native(), true);
  after_value();
  return *this;
}

}  // namespace ombrik::json
