// Frames and message bodies from a peer: any input decodes or fails cleanly, and what decodes
// encodes back to something that decodes to the same message.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "proto/debug_text.hpp"
#include "proto/frame.hpp"
#include "proto/request.hpp"
#include "proto/response.hpp"

namespace {

using namespace ombrik::proto;

void check(bool ok) {
  if (!ok)
    std::abort();
}

std::vector<std::uint8_t> encode(const Request& m) {
  return encode_request(m);
}
std::vector<std::uint8_t> encode(const Response& m) {
  return encode_response(m);
}

void show(const Request&) {}
void show(const Response& m) {
  check(!to_debug_string(m).empty());
}

template <class M>
void body_round_trip(std::span<const std::uint8_t> body) {
  auto message = decode_message<M>(body);
  if (!message) {
    check(message.error().message() == "invalid message");
    return;
  }
  show(*message);
  auto bytes = encode(*message);
  check(bytes.size() <= body.size());  // the shortest form, and trailing bytes are dropped
  auto again = decode_message<M>(bytes);
  check(again && *again == *message);
}

template <class M>
void frame(std::span<const std::uint8_t> input) {
  auto decoded = decode_frame<M>(input);
  if (!decoded)
    return;
  check(decoded->frame_size >= kFrameHeaderSize && decoded->frame_size <= input.size());
  auto body =
      decode_message<M>(input.subspan(kFrameHeaderSize, decoded->frame_size - kFrameHeaderSize));
  check(body && *body == decoded->message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> input(data, size);
  frame<Request>(input);
  frame<Response>(input);
  body_round_trip<Request>(input);
  body_round_trip<Response>(input);

  auto entries = decode_entry_list(input);
  if (entries) {
    auto again = decode_entry_list(encode_entry_list(*entries));
    check(again && *again == *entries);
  }
  return 0;
}
