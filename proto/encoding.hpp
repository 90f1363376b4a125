// The compact body encoding shared by every message, the share index and the share ticket:
// no field names and no type tags; fields follow one another in declaration order; unsigned
// integers, lengths and counts are LEB128 varints; enum variants are varint numbers from 0; a
// bool is one byte 0 or 1; an optional value is a 0/1 byte, then the value when present; a text
// is its byte length, then UTF-8; a list is its count, then the elements.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/expected.hpp"

namespace ombrik::proto {

using Bytes8 = std::array<std::uint8_t, 8>;
using Bytes32 = std::array<std::uint8_t, 32>;

// Why a value could not be decoded.
enum class DecodeError {
  kUnexpectedEnd,      // the input ends inside a value, or where a value is expected
  kBadVarint,          // bits beyond the width of the varint (64 bits, or 32 for a variant)
  kBadBool,            // a bool byte other than 0 or 1
  kBadUtf8,            // the bytes of a text are not valid UTF-8
  kBadOption,          // an option byte other than 0 or 1
  kVariantOutOfRange,  // a variant number that the enum does not have
};

// "unexpected end", "bad varint", "bad bool", "bad UTF-8", "bad option", "variant out of range".
std::string_view decode_error_text(DecodeError error);

template <class T>
using DecodeResult = std::expected<T, DecodeError>;

// The most room a list decoder reserves before its elements arrive.
inline constexpr std::size_t kMaxListReserveBytes = 1024 * 1024;

// Appends values to a growable buffer. Encoding into memory cannot fail.
class Encoder {
 public:
  void varint(std::uint64_t value);
  void variant(std::uint32_t number) { varint(number); }
  void boolean(bool value) { out_.push_back(value ? 1 : 0); }
  void bytes(std::span<const std::uint8_t> data) {
    out_.insert(out_.end(), data.begin(), data.end());
  }
  void text(std::string_view text);
  // The presence byte of an optional value; the caller writes the value after a true one.
  void option(bool present) { out_.push_back(present ? 1 : 0); }
  void count(std::size_t n) { varint(n); }

  const std::vector<std::uint8_t>& buffer() const noexcept { return out_; }
  // The bytes written so far; the encoder is left empty.
  std::vector<std::uint8_t> take() { return std::exchange(out_, {}); }

 private:
  std::vector<std::uint8_t> out_;
};

// Reads values from a cursor over `input`, which must outlive the decoder. Each operation either
// moves the cursor past the value and returns it, or returns an error (the cursor is then
// unspecified and the decode is over).
class Decoder {
 public:
  explicit Decoder(std::span<const std::uint8_t> input) : in_(input) {}

  DecodeResult<std::uint64_t> varint();
  DecodeResult<std::uint32_t> variant();
  DecodeResult<bool> boolean();
  // The presence byte of an optional value.
  DecodeResult<bool> option();
  DecodeResult<std::string> text();
  DecodeResult<std::uint64_t> count() { return varint(); }

  template <std::size_t N>
  DecodeResult<std::array<std::uint8_t, N>> bytes() {
    if (remaining() < N)
      return std::unexpected(DecodeError::kUnexpectedEnd);
    std::array<std::uint8_t, N> out;
    std::copy_n(in_.begin() + static_cast<std::ptrdiff_t>(pos_), N, out.begin());
    pos_ += N;
    return out;
  }

  // A count, then that many elements read by `element(*this)`, which returns DecodeResult<T> and
  // must consume at least one byte per element. Room is reserved for at most
  // kMaxListReserveBytes worth of elements, and none when the count exceeds the bytes left.
  template <class T, class ReadElement>
  DecodeResult<std::vector<T>> list(ReadElement&& element) {
    auto n = count();
    if (!n)
      return std::unexpected(n.error());
    std::vector<T> out;
    if (*n <= remaining()) {
      out.reserve(
          static_cast<std::size_t>(std::min<std::uint64_t>(*n, kMaxListReserveBytes / sizeof(T))));
    }
    for (std::uint64_t i = 0; i < *n; ++i) {
      std::size_t before = pos_;
      auto value = element(*this);
      if (!value)
        return std::unexpected(value.error());
      if (pos_ == before)
        fatal_empty_element();
      out.push_back(std::move(*value));
    }
    return out;
  }

  std::size_t position() const noexcept { return pos_; }
  std::size_t remaining() const noexcept { return in_.size() - pos_; }

 private:
  [[noreturn]] static void fatal_empty_element();

  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
};

}  // namespace ombrik::proto

// Inside a function returning a DecodeResult (or any std::expected with a DecodeError error):
// evaluates `expr`, returns its error, or declares `var` holding its value.
#define OMBRIK_PROTO_TRY(var, expr)               \
  auto var##_result = (expr);                     \
  if (!var##_result)                              \
    return std::unexpected(var##_result.error()); \
  auto var = std::move(*var##_result)
