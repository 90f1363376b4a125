/*
 * Serves a byte vector as if it were a file, with one mutex held for the whole of each operation.
 * File operations first pass through fault, which counts the call and asks the hook; the bytes are
 * read or changed only when no error comes back. The hook runs with the mutex held, so it must not
 * call back into the same backend.
 */
#include "kelm/tree_store/page_store/memory_backend.hpp"

#include <algorithm>

namespace kelm {

void MemoryBackend::set_fault_hook(FaultHook hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

std::vector<uint8_t> MemoryBackend::contents() const {
  std::lock_guard lock(mutex_);
  return data_;
}

uint64_t MemoryBackend::calls(Op op) const {
  std::lock_guard lock(mutex_);
  return calls_[static_cast<size_t>(op)];
}

std::string MemoryBackend::debug_description() const {
  std::lock_guard lock(mutex_);
  return fmt::format("MemoryBackend {{ len: {} }}", data_.size());
}

// The caller holds mutex_, since the counters and the hook are used here without locking.
std::optional<IoError> MemoryBackend::fault(Op op, uint64_t offset, uint64_t length) {
  ++calls_[static_cast<size_t>(op)];
  if (hook_) {
    return hook_(op, offset, length);
  }
  return std::nullopt;
}

IoResult<uint64_t> MemoryBackend::len() {
  std::lock_guard lock(mutex_);
  if (auto e = fault(Op::Len, 0, 0)) {
    return std::unexpected(*e);
  }
  return data_.size();
}

IoResult<> MemoryBackend::read(uint64_t offset, std::span<uint8_t> out) {
  std::lock_guard lock(mutex_);
  if (auto e = fault(Op::Read, offset, out.size())) {
    return std::unexpected(*e);
  }
  // Subtracting after the offset is known to be in range avoids a wrapping sum: with 10 bytes
  // held, 3 bytes at offset 8 fail (3 > 2), while an empty read at offset 10 succeeds.
  if (offset > data_.size() || out.size() > data_.size() - offset) {
    return std::unexpected(IoError(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
  }
  std::copy_n(data_.begin() + static_cast<ptrdiff_t>(offset), out.size(), out.begin());
  return {};
}

IoResult<> MemoryBackend::set_len(uint64_t length) {
  std::lock_guard lock(mutex_);
  // The hook sees the new length in its offset argument.
  if (auto e = fault(Op::SetLen, length, 0)) {
    return std::unexpected(*e);
  }
  data_.resize(length);
  return {};
}

IoResult<> MemoryBackend::sync_data() {
  std::lock_guard lock(mutex_);
  if (auto e = fault(Op::SyncData, 0, 0)) {
    return std::unexpected(*e);
  }
  return {};
}

IoResult<> MemoryBackend::sync_directory() {
  std::lock_guard lock(mutex_);
  if (auto e = fault(Op::SyncDirectory, 0, 0)) {
    return std::unexpected(*e);
  }
  return {};
}

IoResult<> MemoryBackend::write(uint64_t offset, std::span<const uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  if (auto e = fault(Op::Write, offset, bytes.size())) {
    return std::unexpected(*e);
  }
  // A gap is filled with zeros: with 4 bytes held, writing 2 at offset 6 leaves 8, bytes 4 and 5
  // zero.
  if (data_.size() < offset + bytes.size()) {
    data_.resize(offset + bytes.size());
  }
  std::copy(bytes.begin(), bytes.end(), data_.begin() + static_cast<ptrdiff_t>(offset));
  return {};
}

BackendResult<> MemoryBackend::close() {
  std::lock_guard lock(mutex_);
  if (auto e = fault(Op::Close, 0, 0)) {
    return std::unexpected(BackendError::io(*e));
  }
  return {};
}

}  // namespace kelm
