// Tags: the named roots that keep content from garbage collection, and the names the store
// makes up for tags created without one.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ovra_blobs {

// Any byte string, the empty one included. Tags order bytewise over unsigned bytes, a tag that
// begins another sorting first: the key order of the tag table.
class Tag {
 public:
  Tag() = default;
  // Takes the text's bytes as they are (UTF-8 or not), without copying.
  explicit Tag(std::string bytes) : bytes_(std::move(bytes)) {}
  static Tag from_bytes(std::span<const std::uint8_t> bytes) {
    return Tag(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }

  std::span<const std::uint8_t> bytes() const {
    return {reinterpret_cast<const std::uint8_t*>(bytes_.data()), bytes_.size()};
  }
  const std::string& str() const { return bytes_; }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }

  // The tag followed by one 0x00 byte: the smallest tag after this one, so that [tag,
  // successor) holds exactly this tag.
  Tag successor() const { return Tag(bytes_ + '\0'); }

  // Valid UTF-8: the text between double quotes; otherwise lowercase hexadecimal, two characters
  // a byte.
  std::string display() const;
  // "Tag(" + display() + ")".
  std::string debug() const;

  friend bool operator==(const Tag&, const Tag&) = default;
  friend std::strong_ordering operator<=>(const Tag& a, const Tag& b);

 private:
  std::string bytes_;
};

// The time part of an automatic tag name: `now` in UTC as "%Y-%m-%dT%H:%M:%S" followed by a
// point, the milliseconds cut down (not rounded) to three digits, and "Z".
std::string auto_tag_time_text(std::chrono::system_clock::time_point now);
// "auto-" + time text, followed by "-" and the attempt number when the attempt is above 0.
Tag auto_tag_candidate(std::string_view time_text, std::uint32_t attempt);

}  // namespace ovra_blobs

template <>
struct fmt::formatter<ovra_blobs::Tag> : fmt::formatter<std::string_view> {
  auto format(const ovra_blobs::Tag& t, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(t.display(), ctx);
  }
};
