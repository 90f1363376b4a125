/*
 * Validates, repairs, case-maps, trims and splits UTF-8 text with ICU. The functions walk the
 * bytes with ICU's macros, which set the code point negative for an ill-formed sequence; each
 * function decides what that means. Case mapping goes through map_case, which repairs the input
 * first and then runs the given ICU function. Trimming and splitting return views into the
 * caller's text, so that text must outlive them.
 */
#include "platform/base/unicode.hpp"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <memory>

#include "platform/base/error.hpp"

namespace ombrik::unicode {
namespace {

// ICU's case mapping expects well-formed input; replace ill-formed sequences first.
std::string well_formed(std::string_view text) {
  std::string out;
  // Only a first guess: a single bad byte grows to the three bytes of U+FFFD.
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  int32_t length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    int32_t start = i;
    UChar32 c;
    // Moves i past one character or one ill-formed sequence, so start to i is what was just read
    // and the loop always advances.
    U8_NEXT(s, i, length, c);
    if (c < 0)
      out += "\xEF\xBF\xBD";
    else
      out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
  }
  return out;
}

using CaseFn = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

std::string map_case(std::string_view input, CaseFn fn) {
  std::string text = is_valid_utf8(input) ? std::string(input) : well_formed(input);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status),
                                                           &ucasemap_close);
  if (U_FAILURE(status))
    fatal("ICU case map unavailable");
  // Room for some growth: "straße" has 7 bytes and gets 7 + 3 + 4 = 14.
  std::string out(text.size() + text.size() / 2 + 4, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    // ICU functions return at once when handed a failed status, so the overflow of the first
    // attempt must be cleared.
    status = U_ZERO_ERROR;
    int32_t n = fn(map.get(), out.data(), static_cast<int32_t>(out.size()), text.data(),
                   static_cast<int32_t>(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow ICU returns the length it needs, so the second attempt has exactly enough
      // room.
      out.resize(static_cast<std::size_t>(n));
      continue;
    }
    // An exact fit leaves no room for a closing NUL; ICU reports that as a warning, which
    // U_FAILURE does not count.
    if (U_FAILURE(status))
      fatal("ICU case mapping failed");
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  fatal("ICU case mapping did not settle");
}

}  // namespace

bool is_valid_utf8(std::span<const std::uint8_t> bytes) {
  const auto* s = bytes.data();
  int32_t length = static_cast<int32_t>(bytes.size());
  // ICU's offsets are int32_t, so longer input is reported as invalid.
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX))
    return false;
  for (int32_t i = 0; i < length;) {
    // ASCII bytes are complete characters and skip the decoding.
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0)
      return false;
  }
  return true;
}

std::string to_well_formed(std::string_view text) {
  return is_valid_utf8(text) ? std::string(text) : well_formed(text);
}

std::string to_upper(std::string_view text) {
  return map_case(text, &ucasemap_utf8ToUpper);
}
std::string to_lower(std::string_view text) {
  return map_case(text, &ucasemap_utf8ToLower);
}

std::string_view trim_white_space(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  int32_t length = static_cast<int32_t>(text.size());
  int32_t begin = 0;
  while (begin < length) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, length, c);
    // An ill-formed sequence is not white space, so trimming stops there and keeps it.
    if (c < 0 || !u_isUWhiteSpace(c))
      break;
    begin = next;
  }
  int32_t end = length;
  // Text of white space alone has begin at its end already, so this loop does not run and the
  // result is empty.
  while (end > begin) {
    int32_t prev = end;
    UChar32 c;
    // Steps prev back to the start of the character before it, not past begin.
    U8_PREV(s, begin, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c))
      break;
    end = prev;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  int32_t length = static_cast<int32_t>(text.size());
  std::vector<std::string_view> words;
  int32_t at = 0;
  // Where the current word starts, or -1 between words.
  int32_t start = -1;
  while (at < length) {
    int32_t next = at;
    UChar32 c;
    U8_NEXT(s, next, length, c);
    // Ill-formed bytes count as part of a word.
    bool space = c >= 0 && u_isUWhiteSpace(c);
    if (space && start >= 0) {
      // In "12 3456789" the space at 2 closes the word from 0 to 2, and the next starts at 3.
      words.push_back(
          text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(at - start)));
      start = -1;
    } else if (!space && start < 0) {
      start = at;
    }
    at = next;
  }
  // A word that runs to the end has no space after it to close it.
  if (start >= 0)
    words.push_back(text.substr(static_cast<std::size_t>(start)));
  return words;
}

}  // namespace ombrik::unicode
