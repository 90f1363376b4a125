// Relay frames, node ids and relay URLs from untrusted bytes: errors, never crashes.
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/p2p/key.hpp"
#include "platform/p2p/relay_frame.hpp"
#include "platform/p2p/relay_url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ombrik::p2p;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)RelayUrl::parse(text);
  (void)NodeId::parse(text);
  // The input as a sequence of frames, as a relay link reads them.
  std::span<const std::uint8_t> rest(data, size);
  relay::PacketSplitter splitter;
  while (rest.size() >= relay::kHeaderSize) {
    auto header = relay::decode_header(rest.first<relay::kHeaderSize>(), relay::kMaxPayload);
    if (!header)
      break;
    rest = rest.subspan(relay::kHeaderSize);
    if (header->second > rest.size())
      break;
    auto payload = rest.first(header->second);
    if (header->first == relay::FrameType::kRecv || header->first == relay::FrameType::kSend) {
      auto plain = relay::split_packet(payload);
      auto remembered = splitter.split(payload);
      if (plain.has_value() != remembered.has_value() ||
          (plain && (plain->first != remembered->first ||
                     plain->second.data() != remembered->second.data())))
        __builtin_trap();
    }
    rest = rest.subspan(header->second);
  }
  return 0;
}
