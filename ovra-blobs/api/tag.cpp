/*
 * Renders tags as text, orders them by their bytes and builds the names of automatic tags. The
 * time text is made apart from the name, so one instant can be tried under several attempt
 * numbers.
 */
#include "ovra-blobs/api/tag.hpp"

#include <cstring>

#include "platform/base/hex.hpp"
#include "platform/base/unicode.hpp"

namespace ovra_blobs {

std::string Tag::display() const {
  if (ombrik::unicode::is_valid_utf8(bytes_))
    return fmt::format("\"{}\"", bytes_);
  // Bytes that are not valid UTF-8 come out unquoted: 0xff 0x01 gives ff01.
  return ombrik::to_hex(bytes());
}

std::string Tag::debug() const {
  return fmt::format("Tag({})", display());
}

std::strong_ordering operator<=>(const Tag& a, const Tag& b) {
  const std::size_t n = std::min(a.bytes_.size(), b.bytes_.size());
  if (n > 0) {
    // memcmp compares bytes as unsigned, so 0x80 sorts after 0x7f even where char is signed.
    const int c = std::memcmp(a.bytes_.data(), b.bytes_.data(), n);
    if (c != 0)
      return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  return a.bytes_.size() <=> b.bytes_.size();
}

std::string auto_tag_time_text(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  // floor, not a cast: before 1970 the sub-second part still counts forward from the second.
  const auto ms = floor<milliseconds>(now);
  // Flooring keeps the time of day non-negative before 1970: one millisecond before the epoch
  // gives 1969-12-31 and 23:59:59.999.
  const auto day = floor<days>(ms);
  const year_month_day date{day};
  const hh_mm_ss clock{ms - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     clock.hours().count(), clock.minutes().count(), clock.seconds().count(),
                     clock.subseconds().count());
}

Tag auto_tag_candidate(std::string_view time_text, std::uint32_t attempt) {
  if (attempt == 0)
    return Tag(fmt::format("auto-{}", time_text));
  return Tag(fmt::format("auto-{}-{}", time_text, attempt));
}

}  // namespace ovra_blobs
