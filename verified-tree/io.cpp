#include "verified-tree/io.hpp"

#include <cerrno>
#include <cstring>

#include "verified-tree/errors.hpp"

namespace verified_tree {

namespace {

// A decode error carried by an I/O error.
class DecodePayload final : public ombrik::IoErrorPayload {
 public:
  explicit DecodePayload(const RangeDecodeError& error) : error_(error) {}
  const RangeDecodeError& error() const { return error_; }
  std::string text() const override { return error_.text(); }
  bool equals(const ombrik::IoErrorPayload& other) const override {
    const auto* same = dynamic_cast<const DecodePayload*>(&other);
    return same != nullptr && same->error_ == error_;
  }

 private:
  RangeDecodeError error_;
};

}  // namespace

IoError io_error_of_decode_error(IoErrorKind kind, const RangeDecodeError& error) {
  return IoError(kind, std::make_shared<const DecodePayload>(error));
}

const RangeDecodeError* decode_error(const IoError& error) {
  const auto* payload = dynamic_cast<const DecodePayload*>(error.payload());
  return payload != nullptr ? &payload->error() : nullptr;
}

IoResult<void> read_exact(ByteSource& source, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    auto n = source.read(out.subspan(done));
    if (!n) {
      if (n.error().kind() == IoErrorKind::kInterrupted)
        continue;
      return std::unexpected(n.error());
    }
    if (*n == 0) {
      return std::unexpected(IoError(IoErrorKind::kUnexpectedEof, "failed to fill whole buffer"));
    }
    done += *n;
  }
  return {};
}

IoResult<std::size_t> MemSource::read(std::span<std::uint8_t> out) {
  std::size_t n = std::min(out.size(), data_.size() - pos_);
  if (n > 0)
    std::memcpy(out.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

IoResult<std::span<const std::uint8_t>> ReadAt::read_exact_at(std::uint64_t offset,
                                                              std::size_t length,
                                                              std::span<std::uint8_t> scratch) {
  auto out = scratch.first(length);
  std::size_t done = 0;
  while (done < length) {
    auto n = read_at(offset + done, out.subspan(done));
    if (!n) {
      if (n.error().kind() == IoErrorKind::kInterrupted)
        continue;
      return std::unexpected(n.error());
    }
    if (*n == 0) {
      return std::unexpected(IoError(IoErrorKind::kUnexpectedEof, "failed to fill whole buffer"));
    }
    done += *n;
  }
  return std::span<const std::uint8_t>(out);
}

IoResult<std::size_t> MemReadAt::read_at(std::uint64_t offset, std::span<std::uint8_t> out) {
  if (offset >= data_.size())
    return std::size_t{0};
  std::size_t n = std::min<std::uint64_t>(out.size(), data_.size() - offset);
  if (n > 0)
    std::memcpy(out.data(), data_.data() + offset, n);
  return n;
}

IoResult<std::span<const std::uint8_t>> MemReadAt::read_exact_at(std::uint64_t offset,
                                                                 std::size_t length,
                                                                 std::span<std::uint8_t>) {
  auto view = bytes_read_at(data_, offset, length);
  if (!view) {
    return std::unexpected(IoError(IoErrorKind::kUnexpectedEof, "failed to fill whole buffer"));
  }
  return *view;
}

IoResult<std::span<const std::uint8_t>> bytes_read_at(std::span<const std::uint8_t> buffer,
                                                      std::uint64_t offset, std::uint64_t length) {
  if (length == 0)
    return std::span<const std::uint8_t>();
  if (offset > buffer.size() || length > buffer.size() - offset) {
    return std::unexpected(IoError(IoErrorKind::kUnexpectedEof, "Read past end of buffer"));
  }
  return buffer.subspan(offset, length);
}

}  // namespace verified_tree
