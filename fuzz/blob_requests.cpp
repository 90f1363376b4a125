// Feeds outside bytes to the decoders of blob transfer requests, as a provider meets them: the
// first byte is the request type, the rest its body (for a push, its length prefix first).
// Whatever decodes must encode again into bytes that decode to the same request, and a push
// prefix never takes more than ten bytes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

#include "ovra-blobs/api/protocol.hpp"

namespace ob = ovra_blobs;

namespace {

void require(bool ok) {
  if (!ok)
    __builtin_trap();
}

template <class T, class Decode>
void round_trip(const T& request, Decode decode) {
  auto bytes = ob::encode_blob_get_request(ob::TransferRequest(request));
  auto again = decode(std::span<const std::uint8_t>(bytes).subspan(1));
  require(again.has_value());
  require(*again == request);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0)
    return 0;
  std::span<const std::uint8_t> body(data + 1, size - 1);
  auto type = ob::decode_request_type(data[0]);
  if (!type)
    return 0;
  switch (*type) {
    case ob::RequestType::Get:
      if (auto r = ob::decode_get_request(body))
        round_trip(*r, ob::decode_get_request);
      break;
    case ob::RequestType::Observe:
      if (auto r = ob::decode_observe_request(body))
        round_trip(*r, ob::decode_observe_request);
      break;
    case ob::RequestType::GetMany:
      if (auto r = ob::decode_get_many_request(body))
        round_trip(*r, ob::decode_get_many_request);
      break;
    case ob::RequestType::Push: {
      ob::PushLengthPrefix prefix;
      std::size_t used = 0;
      std::optional<std::uint64_t> length;
      while (!length && used < body.size()) {
        auto fed = prefix.feed(body[used++]);
        if (!fed)
          return 0;
        length = *fed;
      }
      require(used <= 10);
      if (!length)
        return 0;
      require(*length <= ob::kMaxMessageSize);
      auto rest = body.subspan(used);
      rest = rest.first(std::min<std::size_t>(rest.size(), *length));
      if (auto r = ob::decode_push_request(rest))
        round_trip(*r, ob::decode_push_request);
      break;
    }
  }
  return 0;
}
