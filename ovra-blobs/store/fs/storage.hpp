// What the store holds of one blob right now, and where its bytes are: the states of a
// VerifiedFileHandle's storage. Open files are shared, so that a reader that took a file keeps
// it open while the state moves on.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <variant>

#include "ovra-blobs/api/bitfield.hpp"
#include "ovra-blobs/api/bytes.hpp"
#include "ovra-blobs/store/fs/meta/file_io.hpp"
#include "ovra-blobs/store/fs/sparse_mem_file.hpp"

namespace ovra_blobs {

using FileRef = std::shared_ptr<const File>;

inline FileRef share_file(File file) {
  return std::make_shared<const File>(std::move(file));
}

// Bytes in memory or an open file: where a blob's data or outboard is read from. A store may
// also borrow a file that its user keeps open for as long as the store is used.
class ByteStore {
 public:
  ByteStore() = default;
  explicit ByteStore(SharedBytes bytes) : value_(std::move(bytes)) {}
  explicit ByteStore(FileRef file) : value_(std::move(file)) {}
  static ByteStore borrow(const File& file) {
    ByteStore out;
    out.value_ = &file;
    return out;
  }

  bool is_file() const { return !std::holds_alternative<SharedBytes>(value_); }
  const SharedBytes* bytes() const { return std::get_if<SharedBytes>(&value_); }
  // The file, shared or borrowed; null for bytes.
  const File* file() const;

  // Up to out.size() bytes at `offset`; 0 at or past the end. Blocks for a file.
  IoResult<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> out) const;
  // Exactly `length` bytes at `offset`: for memory a shared slice without a copy, else read;
  // kUnexpectedEof "Read past end of buffer" (memory) or "failed to fill whole buffer" (file)
  // when they end first.
  IoResult<SharedBytes> read_exact(std::uint64_t offset, std::uint64_t length) const;

 private:
  std::variant<SharedBytes, FileRef, const File*> value_;
};

// A complete blob: its data, its size and its outboard (empty bytes when the blob has one chunk
// group).
struct CompleteStorage {
  ByteStore data;
  std::uint64_t size = 0;
  ByteStore outboard;
};

// A blob arriving in verified pieces, on files; its bitfield says what is present.
struct PartialFileStorage {
  Bitfield bitfield;
  FileRef data;
  FileRef outboard;
  FileRef sizes;
};

// The size record of an in-memory partial blob: the largest leaf offset written so far and the
// size that came with that leaf's batch.
struct SizeRecord {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

// A blob arriving in verified pieces, in memory; it lives only while one batch is written.
struct PartialMemStorage {
  SparseMemFile data;
  SparseMemFile outboard;
  Bitfield bitfield;
  SizeRecord size;
};

struct VerifiedFileStorage {
  struct Initial {};   // nothing known yet
  struct Loading {};   // a command is loading the state
  struct Absent {};    // the metadata has no entry
  struct Poisoned {};  // unusable: a load or a write failed, or the handle was persisted
  std::variant<Initial, Loading, Absent, PartialMemStorage, PartialFileStorage, CompleteStorage,
               Poisoned>
      value;

  template <class S>
  bool is() const {
    return std::holds_alternative<S>(value);
  }
  // "Initial", "Loading", "Absent", "PartialInMemory", "PartialOnFiles", "Completed",
  // "Poisoned".
  const char* name() const;
};

// A blocking reader over a ByteStore, for the tree's walks.
class ByteStoreReadAt final : public verified_tree::ReadAt {
 public:
  explicit ByteStoreReadAt(const ByteStore& store) : store_(store) {}
  verified_tree::IoResult<std::size_t> read_at(std::uint64_t offset,
                                               std::span<std::uint8_t> out) override {
    return store_.read_at(offset, out);
  }

 private:
  const ByteStore& store_;
};

}  // namespace ovra_blobs
