/*
 * Holds the parts of the encoder and decoder that need the LEB128 and UTF-8 helpers or that report
 * errors. Lengths and counts go through varint() in both directions. The decoder compares what it
 * needs with the bytes left before it touches them, and the bool, option and text readers move the
 * cursor only once the value is accepted.
 */
#include "proto/encoding.hpp"

#include "platform/base/error.hpp"
#include "platform/base/leb128.hpp"
#include "platform/base/unicode.hpp"

namespace ombrik::proto {
namespace {

// Running out of input keeps its own error; any other LEB128 failure becomes kBadVarint.
DecodeError from_leb128(leb128::ReadError error) {
  return error == leb128::ReadError::kUnexpectedEnd ? DecodeError::kUnexpectedEnd
                                                    : DecodeError::kBadVarint;
}

}  // namespace

std::string_view decode_error_text(DecodeError error) {
  switch (error) {
    case DecodeError::kUnexpectedEnd:
      return "unexpected end";
    case DecodeError::kBadVarint:
      return "bad varint";
    case DecodeError::kBadBool:
      return "bad bool";
    case DecodeError::kBadUtf8:
      return "bad UTF-8";
    case DecodeError::kBadOption:
      return "bad option";
    case DecodeError::kVariantOutOfRange:
      return "variant out of range";
  }
  return "unknown decode error";
}

void Encoder::varint(std::uint64_t value) {
  leb128::write_u64(out_, value);
}

void Encoder::text(std::string_view text) {
  // The length counts bytes, not characters: "é" is written as 02 C3 A9.
  varint(text.size());
  out_.insert(out_.end(), text.begin(), text.end());
}

DecodeResult<std::uint64_t> Decoder::varint() {
  auto value = leb128::read_u64(in_, pos_);
  if (!value)
    return std::unexpected(from_leb128(value.error()));
  return *value;
}

// Reads at 32-bit width, so a larger number is already a bad varint. Whether the enum has that
// number is not checked here.
DecodeResult<std::uint32_t> Decoder::variant() {
  auto value = leb128::read_u32(in_, pos_);
  if (!value)
    return std::unexpected(from_leb128(value.error()));
  return *value;
}

DecodeResult<bool> Decoder::boolean() {
  if (remaining() == 0)
    return std::unexpected(DecodeError::kUnexpectedEnd);
  std::uint8_t byte = in_[pos_];
  // Only 0 and 1 pass, so a flag has a single encoding and a misplaced cursor is more likely to be
  // noticed.
  if (byte > 1)
    return std::unexpected(DecodeError::kBadBool);
  ++pos_;
  return byte == 1;
}

DecodeResult<bool> Decoder::option() {
  if (remaining() == 0)
    return std::unexpected(DecodeError::kUnexpectedEnd);
  std::uint8_t byte = in_[pos_];
  if (byte > 1)
    return std::unexpected(DecodeError::kBadOption);
  ++pos_;
  return byte == 1;
}

DecodeResult<std::string> Decoder::text() {
  OMBRIK_PROTO_TRY(length, varint());
  // Compared as 64 bits before the cast and without adding to the cursor, so a huge length cannot
  // wrap around. subspan relies on this bound.
  if (length > remaining())
    return std::unexpected(DecodeError::kUnexpectedEnd);
  auto bytes = in_.subspan(pos_, static_cast<std::size_t>(length));
  if (!unicode::is_valid_utf8(bytes))
    return std::unexpected(DecodeError::kBadUtf8);
  pos_ += bytes.size();
  return std::string(bytes.begin(), bytes.end());
}

// Reached through a faulty element reader, not through bad input. Without this stop, a large count
// could grow the list while using up no bytes.
void Decoder::fatal_empty_element() {
  fatal("list element decoder consumed no input");
}

}  // namespace ombrik::proto
