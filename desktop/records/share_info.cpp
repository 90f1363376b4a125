/*
 * Adapts the proto layer's share info decoder, started at an offset in a body, and its debug
 * output to this module.
 */
#include "desktop/records/share_info.hpp"

#include "proto/debug_text.hpp"

namespace ombrik::desktop {

proto::DecodeResult<DecodedShareInfo> wire_decode_share_info(std::span<const std::uint8_t> body,
                                                             std::size_t pos) {
  // An offset equal to the size passes and gives the decoder an empty span; a larger one would
  // make subspan undefined.
  if (pos > body.size())
    return std::unexpected(proto::DecodeError::kUnexpectedEnd);
  proto::Decoder in(body.subspan(pos));
  auto info = proto::decode_share_info(in);
  if (!info)
    return std::unexpected(info.error());
  // The decoder counts from the subspan's start: pos 10 with 6 bytes read gives 16.
  return DecodedShareInfo{std::move(*info), pos + in.position()};
}

void entry_debug(const Entry& entry, std::string& out) {
  proto::append_debug(out, entry);
}

void version_debug(const Version& version, std::string& out) {
  proto::append_debug(out, version);
}

void share_info_debug(const ShareInfo& info, std::string& out) {
  proto::append_debug(out, info);
}

}  // namespace ombrik::desktop
