// A storage backend that keeps the file in memory, with a hook that can fail any byte
// operation: for tests, and for sweeps that inject a fault at every write. It takes no locks:
// its lock operations answer Unsupported.
#pragma once

#include <array>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "kelm/tree_store/page_store/storage_backend.hpp"

namespace kelm {

class MemoryBackend : public StorageBackend {
 public:
  enum class Op : uint8_t { Len, Read, SetLen, SyncData, Write, Close, SyncDirectory };
  static constexpr size_t kOps = 7;

  // Called before each byte operation with its offset and length (0 where none applies); an
  // error it returns fails the operation, which then changes nothing.
  using FaultHook = std::function<std::optional<IoError>(Op, uint64_t offset, uint64_t length)>;

  MemoryBackend() = default;
  explicit MemoryBackend(std::vector<uint8_t> contents) : data_(std::move(contents)) {}

  // Replaces the hook; an empty one fails nothing.
  void set_fault_hook(FaultHook hook);
  // The file's bytes as they stand.
  std::vector<uint8_t> contents() const;
  // How many times `op` was called, failed calls included.
  uint64_t calls(Op op) const;

  std::string debug_description() const override;
  IoResult<uint64_t> len() override;
  IoResult<> read(uint64_t offset, std::span<uint8_t> out) override;
  IoResult<> set_len(uint64_t length) override;
  IoResult<> sync_data() override;
  IoResult<> write(uint64_t offset, std::span<const uint8_t> data) override;
  // Changes nothing; counted and faulted like the byte operations.
  IoResult<> sync_directory() override;
  BackendResult<> close() override;

 private:
  std::optional<IoError> fault(Op op, uint64_t offset, uint64_t length);

  mutable std::mutex mutex_;  // guards everything below
  std::vector<uint8_t> data_;
  FaultHook hook_;
  std::array<uint64_t, kOps> calls_{};
};

}  // namespace kelm
