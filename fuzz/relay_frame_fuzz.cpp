// Relay frames, node ids and relay URLs from untrusted bytes: errors, never crashes.
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <string_view>

#include "platform/p2p/key.hpp"
#include "platform/p2p/relay_protocol.hpp"
#include "platform/p2p/relay_url.hpp"

namespace {

using namespace ombrik;

class BytesReader : public async::ByteReader {
 public:
  BytesReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  async::Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    auto n = std::min(buffer.size(), size_ - pos_);
    std::copy_n(data_ + pos_, n, buffer.begin());
    pos_ += n;
    co_return n;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

async::Task<void> read_all(BytesReader& reader) {
  for (;;) {
    auto frame = co_await p2p::relay::read_frame(reader, p2p::relay::kMaxPayload);
    if (!frame)
      co_return;
    if (frame->type == p2p::relay::FrameType::kRecv)
      p2p::relay::split_packet(frame->payload);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  p2p::RelayUrl::parse(text);
  p2p::NodeId::parse(text);
  boost::asio::io_context io;
  BytesReader reader(data, size);
  boost::asio::co_spawn(io, read_all(reader), boost::asio::detached);
  io.run();
  return 0;
}
