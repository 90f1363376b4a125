// The failures of the compact byte serialisation that the blob store's values use where they
// are stored and sent: LEB128 varints, fixed arrays without a length prefix, enum variants by
// index.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/base/leb128.hpp"

namespace ovra_blobs {

enum class WireError : std::uint8_t {
  kUnexpectedEnd,  // the input ends inside a value
  kBadVarint,      // a varint longer than its width allows
  kInvalidValue,   // a value outside its type (an unknown variant, a broken order)
  kBufferFull,     // no room to write the value
};

// "unexpected end of input", "bad varint", "invalid value", "buffer full".
std::string_view wire_error_text(WireError error);

inline WireError wire_error_from(ombrik::leb128::ReadError error) {
  return error == ombrik::leb128::ReadError::kUnexpectedEnd ? WireError::kUnexpectedEnd
                                                            : WireError::kBadVarint;
}

}  // namespace ovra_blobs
