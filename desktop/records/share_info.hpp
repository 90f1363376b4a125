// The share reference of the share protocol's `Shares` reply, and the one-line debug texts of
// Entry, Version and ShareInfo that error texts such as "unexpected response: {}" carry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "desktop/records/family_store.hpp"
#include "proto/encoding.hpp"
#include "proto/response.hpp"

namespace ombrik::desktop {

// One share that a host makes visible to the asking member: {id, name}, either may be empty.
using ShareInfo = proto::ShareInfo;

struct DecodedShareInfo {
  ShareInfo info;
  std::size_t next = 0;  // the position just after the record
};

// One ShareInfo whose compact form (two length-prefixed UTF-8 texts) starts at `pos` of `body`.
// Fails with kUnexpectedEnd, kBadVarint or kBadUtf8, leaving nothing behind.
proto::DecodeResult<DecodedShareInfo> wire_decode_share_info(std::span<const std::uint8_t> body,
                                                             std::size_t pos);

// Append the record's one-line debug text to `out`, such as
//   Entry { name: "a.txt", is_dir: false, version: Version { size: 12, mtime_ns: 0 } }
// with texts quoted as json::debug_quote does. Appending to a string cannot fail.
void entry_debug(const Entry& entry, std::string& out);
void version_debug(const Version& version, std::string& out);
void share_info_debug(const ShareInfo& info, std::string& out);

}  // namespace ombrik::desktop
