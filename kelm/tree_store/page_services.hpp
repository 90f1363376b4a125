// What the tree layer uses of the page store: page numbers, checksums, shared page bytes,
// read-only and writable pages, and the page manager through which pages are read, allocated,
// edited and freed.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kelm/tree_store/store_error.hpp"

namespace kelm {

// The address of a page: a block of 2^page_order base pages at `page_index` (counted in pages
// of that order) inside `region`.
struct PageNumber {
  uint32_t region = 0;
  uint32_t page_index = 0;
  uint8_t page_order = 0;

  // The packed form stored in branch pages and tree headers.
  uint64_t to_u64() const noexcept {
    return (uint64_t{region} & 0xFFFFF) << 20 | (uint64_t{page_index} & 0xFFFFF) |
           uint64_t{page_order} << 59;
  }
  // page_number_from_u64: the inverse of to_u64 for every value it produces.
  static PageNumber from_u64(uint64_t packed) noexcept {
    const auto order = static_cast<uint8_t>(packed >> 59);
    return PageNumber{static_cast<uint32_t>((packed >> 20) & 0xFFFFF),
                      static_cast<uint32_t>(packed & (uint64_t{0xFFFFF} >> order)), order};
  }
  // "r{region}.{index}/{order}", the form used in corruption messages.
  std::string to_string() const {
    return fmt::format("r{}.{}/{}", region, page_index, page_order);
  }

  bool operator==(const PageNumber&) const = default;
};

// A 128-bit page checksum (XXH3-128, seed 0), stored little-endian with the low half first.
struct Checksum {
  uint64_t low = 0;
  uint64_t high = 0;
  bool operator==(const Checksum&) const = default;
};

// Recorded for every page the running write transaction built or changed, until the commit
// computes the real checksums.
inline constexpr Checksum CHECKSUM_PENDING{999, 0};

// xxh3_128: the 128-bit XXH3 hash of `bytes` with `seed`.
Checksum xxh3_128(std::span<const std::byte> bytes, uint64_t seed = 0);

// Reference-counted bytes of a fixed length. Copies share the bytes (an atomic increment); the
// last holder frees them.
class SharedBytes {
 public:
  // Where shared bytes live. An allocator may place blocks itself and name the function that
  // takes a block back once its last holder lets go; blocks without one live on the heap.
  struct Block {
    std::atomic<size_t> refs;
    size_t length;
    std::byte* data;
    void (*give_back)(Block*) noexcept;
    void* owner;  // the allocator's own state, for give_back
  };

  SharedBytes() noexcept = default;
  // `length` heap bytes, each set to `fill`.
  static SharedBytes filled(size_t length, std::byte fill = std::byte{0});
  static SharedBytes copy_of(std::span<const std::byte> bytes);
  // Takes over a block whose reference count is 1.
  static SharedBytes adopt(Block* block) noexcept {
    SharedBytes out;
    out.block_ = block;
    return out;
  }

  SharedBytes(const SharedBytes& other) noexcept : block_(other.block_) { retain(); }
  SharedBytes(SharedBytes&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  SharedBytes& operator=(const SharedBytes& other) noexcept {
    SharedBytes copy(other);
    std::swap(block_, copy.block_);
    return *this;
  }
  SharedBytes& operator=(SharedBytes&& other) noexcept {
    SharedBytes moved(std::move(other));
    std::swap(block_, moved.block_);
    return *this;
  }
  ~SharedBytes() { release(); }

  explicit operator bool() const noexcept { return block_ != nullptr; }
  const std::byte* data() const noexcept { return block_ ? block_->data : nullptr; }
  size_t size() const noexcept { return block_ ? block_->length : 0; }
  std::span<const std::byte> span() const noexcept { return {data(), size()}; }
  // Whether this handle is the only holder of the bytes.
  bool is_unique() const noexcept {
    return block_ != nullptr && block_->refs.load(std::memory_order_acquire) == 1;
  }
  // The bytes for writing; the caller must be the only holder (see is_unique).
  std::byte* mutable_data() noexcept { return block_->data; }

 private:
  void retain() noexcept {
    if (block_) block_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  void release() noexcept {
    if (block_ != nullptr && block_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) free_block();
    block_ = nullptr;
  }
  void free_block() noexcept;

  Block* block_ = nullptr;
};

// A page as the page store returned it: shared bytes (page size << order long) and its number.
class ReadOnlyPage {
 public:
  ReadOnlyPage(SharedBytes bytes, PageNumber number) noexcept
      : bytes_(std::move(bytes)), number_(number) {}
  std::span<const std::byte> bytes() const noexcept { return bytes_.span(); }
  PageNumber page_number() const noexcept { return number_; }
  const SharedBytes& shared() const noexcept { return bytes_; }

 private:
  SharedBytes bytes_;
  PageNumber number_;
};

class WritablePage;

// Where a writable page's buffer goes back when the page is released (writable_page_drop).
class WritablePageHome {
 public:
  virtual void writable_page_drop(PageNumber number, SharedBytes bytes) noexcept = 0;

 protected:
  ~WritablePageHome() = default;
};

// A page opened for writing: the sole holder of its buffer while it lives. Releasing it hands
// the buffer back to its page store; the page stays allocated.
class WritablePage {
 public:
  WritablePage(SharedBytes bytes, PageNumber number, WritablePageHome* home) noexcept
      : bytes_(std::move(bytes)), number_(number), home_(home) {}
  WritablePage(WritablePage&& other) noexcept
      : bytes_(std::move(other.bytes_)), number_(other.number_), home_(other.home_) {}
  WritablePage& operator=(WritablePage&& other) noexcept {
    if (this != &other) {
      give_back();
      bytes_ = std::move(other.bytes_);
      number_ = other.number_;
      home_ = other.home_;
    }
    return *this;
  }
  ~WritablePage() { give_back(); }

  PageNumber page_number() const noexcept { return number_; }
  std::span<const std::byte> bytes() const noexcept { return bytes_.span(); }
  // writable_page_memory_mut: the whole buffer for writing. The process stops when another
  // handle shares the buffer.
  std::span<std::byte> memory_mut();

 private:
  void give_back() noexcept {
    if (bytes_ && home_) home_->writable_page_drop(number_, std::move(bytes_));
    bytes_ = SharedBytes();
  }

  SharedBytes bytes_;
  PageNumber number_;
  WritablePageHome* home_;
};

// The write transaction's record of the pages a tree allocated and freed at once. The tree
// layer only hands it to the page manager.
class PageTracker {
 public:
  void record_allocated(PageNumber page);
  void record_freed(PageNumber page);
  size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_set<uint64_t> pages_;  // packed numbers of pages allocated and not yet freed
};

// The page store as a tree sees it. Reads may run on any thread; the writing operations belong
// to the one write transaction's thread.
class PageManager : public WritablePageHome {
 public:
  virtual ~PageManager() = default;

  // page_manager_page_size: the base page size in bytes.
  virtual uint32_t page_size() const noexcept = 0;
  // page_manager_get_page: the page's bytes. An order above 20 gives Corrupted; read errors are
  // returned.
  virtual StoreResult<ReadOnlyPage> get_page(PageNumber number, uint8_t read_hint) = 0;
  // page_manager_get_page_mut: the page for writing. The caller has released its read-only
  // handles on it first.
  virtual StoreResult<WritablePage> get_page_mut(PageNumber number) = 0;
  // page_manager_is_uncommitted: whether the running write transaction allocated the page.
  virtual bool is_uncommitted(PageNumber number) const = 0;
  // page_manager_allocate: a new uncommitted page of at least `bytes` bytes (2^order base
  // pages), recorded in `tracker`.
  virtual StoreResult<WritablePage> allocate(size_t bytes, PageTracker& tracker) = 0;
  // page_manager_free_page: frees an uncommitted page at once.
  virtual void free_page(PageNumber number, PageTracker& tracker) = 0;
  // page_manager_free_if_uncommitted: frees an uncommitted page at once; any other page is
  // appended to `freed`, to be freed after a later commit.
  virtual void free_if_uncommitted(PageNumber number, PageTracker& tracker,
                                   std::vector<PageNumber>& freed) = 0;
};

}  // namespace kelm

template <>
struct fmt::formatter<kelm::PageNumber> : fmt::formatter<std::string_view> {
  auto format(const kelm::PageNumber& p, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(p.to_string(), ctx);
  }
};
