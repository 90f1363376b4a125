/*
 * Reads a blob's bytes the same way from memory or from a file, shared or borrowed, and names the
 * storage states for messages.
 */
#include "ovra-blobs/store/fs/storage.hpp"

namespace ovra_blobs {

// Null means that the value is SharedBytes; both read functions rely on this when they call
// std::get.
const File* ByteStore::file() const {
  if (const FileRef* f = std::get_if<FileRef>(&value_))
    return f->get();
  if (const File* const* f = std::get_if<const File*>(&value_))
    return *f;
  return nullptr;
}

IoResult<std::size_t> ByteStore::read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
  if (const File* f = file())
    return f->read_at(offset, out);
  const auto b = std::get<SharedBytes>(value_).span();
  if (offset >= b.size())
    return std::size_t{0};
  const std::size_t n = std::min<std::size_t>(out.size(), b.size() - offset);
  std::copy_n(b.data() + offset, n, out.data());
  return n;
}

IoResult<SharedBytes> ByteStore::read_exact(std::uint64_t offset, std::uint64_t length) const {
  if (const File* f = file()) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(length));
    if (auto read = f->read_exact_at(offset, out); !read)
      return std::unexpected(read.error());
    return SharedBytes(std::move(out));
  }
  const SharedBytes& b = std::get<SharedBytes>(value_);
  // The length is compared with what remains after `offset`, since adding the two could wrap
  // around.
  if (offset > b.size() || length > b.size() - offset) {
    return std::unexpected(IoError(IoErrorKind::kUnexpectedEof, "Read past end of buffer"));
  }
  return b.slice(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
}

const char* VerifiedFileStorage::name() const {
  // The numbers follow the order of the variant's alternatives, so reordering those would give
  // states the wrong names. Poisoned, the seventh, is reached by falling out of the switch.
  switch (value.index()) {
    case 0:
      return "Initial";
    case 1:
      return "Loading";
    case 2:
      return "Absent";
    case 3:
      return "PartialInMemory";
    case 4:
      return "PartialOnFiles";
    case 5:
      return "Completed";
  }
  return "Poisoned";
}

}  // namespace ovra_blobs
