// A storage backend for crash tests: it keeps the bytes that reached stable storage apart from
// the writes and length changes made since the last sync, and at a chosen write it "loses
// power": that write and every later operation fail, and the test builds the file a power cut
// could leave, the unsynced changes dropped, kept or torn in one of several ways.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "kelm/tree_store/page_store/storage_backend.hpp"

namespace kelm::testing {

// What a crash does to the changes made since the last sync.
enum class CrashMode : uint8_t {
  DropAll,      // none of them reached the disk
  KeepAllTear,  // all did, the one in flight only its first half
  KeepEven,     // every other one did (the 1st, 3rd, ...), the rest did not
  KeepOdd,      // the others
};
inline constexpr CrashMode kCrashModes[] = {CrashMode::DropAll, CrashMode::KeepAllTear,
                                            CrashMode::KeepEven, CrashMode::KeepOdd};

// The shared record of one simulated disk; the backend and the test both hold it.
class CrashDisk {
 public:
  explicit CrashDisk(std::vector<uint8_t> contents = {}) : current_(std::move(contents)) {}

  // Writes are counted from 1; the write numbered `n` fails and the power is off from then on.
  void crash_at_write(uint64_t n) {
    std::lock_guard lock(mutex_);
    crash_at_ = n;
  }
  bool crashed() const {
    std::lock_guard lock(mutex_);
    return crashed_;
  }
  uint64_t writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }
  uint64_t syncs() const {
    std::lock_guard lock(mutex_);
    return syncs_;
  }
  // The file as a power cut now would leave it.
  std::vector<uint8_t> image(CrashMode mode) const {
    std::lock_guard lock(mutex_);
    // Back to the synced file, then forward through the changes that reached the disk.
    std::vector<uint8_t> out = current_;
    for (auto c = pending_.rbegin(); c != pending_.rend(); ++c) {
      if (!c->in_flight) {
        out.resize(c->old_size);
        std::copy(c->old_bytes.begin(), c->old_bytes.end(),
                  out.begin() + static_cast<ptrdiff_t>(c->offset));
      }
    }
    for (size_t i = 0; i < pending_.size(); ++i) {
      const Change& c = pending_[i];
      bool keep = false;
      switch (mode) {
        case CrashMode::DropAll:
          break;
        case CrashMode::KeepAllTear:
          keep = true;
          break;
        case CrashMode::KeepEven:
          keep = i % 2 == 0;
          break;
        case CrashMode::KeepOdd:
          keep = i % 2 == 1;
          break;
      }
      if (c.in_flight) {
        keep = mode == CrashMode::KeepAllTear;
      }
      if (!keep) {
        continue;
      }
      if (c.set_length) {
        out.resize(*c.set_length);
        continue;
      }
      const size_t length = c.in_flight ? c.bytes.size() / 2 : c.bytes.size();
      if (out.size() < c.offset + length) {
        out.resize(c.offset + length);
      }
      std::copy_n(c.bytes.begin(), length, out.begin() + static_cast<ptrdiff_t>(c.offset));
    }
    return out;
  }

 private:
  friend class CrashBackend;
  // One unsynced change, with what it replaced so that the synced file can be rebuilt.
  struct Change {
    uint64_t offset = 0;
    std::vector<uint8_t> bytes;
    std::optional<uint64_t> set_length;
    bool in_flight = false;  // the write during which the power went off; never applied
    uint64_t old_size = 0;
    std::vector<uint8_t> old_bytes;  // at `offset`, as far as the old file reached
  };

  IoError power_off() const { return IoError::from_errno(EIO); }

  mutable std::mutex mutex_;      // guards everything below
  std::vector<uint8_t> current_;  // what reads see
  std::vector<Change> pending_;   // since the last sync, in order
  std::optional<uint64_t> crash_at_;
  bool crashed_ = false;
  uint64_t writes_ = 0;
  uint64_t syncs_ = 0;
};

// A backend over a CrashDisk; it takes no locks (its lock operations answer Unsupported).
class CrashBackend : public StorageBackend {
 public:
  explicit CrashBackend(std::shared_ptr<CrashDisk> disk) : disk_(std::move(disk)) {}

  std::string debug_description() const override { return "CrashBackend"; }

  IoResult<uint64_t> len() override {
    std::lock_guard lock(disk_->mutex_);
    if (disk_->crashed_) {
      return std::unexpected(disk_->power_off());
    }
    return disk_->current_.size();
  }
  IoResult<> read(uint64_t offset, std::span<uint8_t> out) override {
    std::lock_guard lock(disk_->mutex_);
    if (disk_->crashed_) {
      return std::unexpected(disk_->power_off());
    }
    const auto& data = disk_->current_;
    if (offset > data.size() || out.size() > data.size() - offset) {
      return std::unexpected(IoError(IoErrorKind::kUnexpectedEof, "failed to fill whole buffer"));
    }
    std::copy_n(data.begin() + static_cast<ptrdiff_t>(offset), out.size(), out.begin());
    return {};
  }
  IoResult<> set_len(uint64_t length) override {
    std::lock_guard lock(disk_->mutex_);
    if (disk_->crashed_) {
      return std::unexpected(disk_->power_off());
    }
    auto& data = disk_->current_;
    CrashDisk::Change change{
        std::min<uint64_t>(length, data.size()), {}, length, false, data.size(), {}};
    if (length < data.size()) {
      change.old_bytes.assign(data.begin() + static_cast<ptrdiff_t>(length), data.end());
    }
    data.resize(length);
    disk_->pending_.push_back(std::move(change));
    return {};
  }
  IoResult<> sync_data() override {
    std::lock_guard lock(disk_->mutex_);
    if (disk_->crashed_) {
      return std::unexpected(disk_->power_off());
    }
    ++disk_->syncs_;
    disk_->pending_.clear();
    return {};
  }
  IoResult<> write(uint64_t offset, std::span<const uint8_t> bytes) override {
    std::lock_guard lock(disk_->mutex_);
    if (disk_->crashed_) {
      return std::unexpected(disk_->power_off());
    }
    ++disk_->writes_;
    auto& data = disk_->current_;
    CrashDisk::Change change{offset, {bytes.begin(), bytes.end()}, std::nullopt, false, data.size(),
                             {}};
    if (disk_->crash_at_ && disk_->writes_ == *disk_->crash_at_) {
      change.in_flight = true;
      disk_->pending_.push_back(std::move(change));
      disk_->crashed_ = true;
      return std::unexpected(disk_->power_off());
    }
    if (offset < data.size()) {
      const size_t kept = std::min<uint64_t>(bytes.size(), data.size() - offset);
      change.old_bytes.assign(data.begin() + static_cast<ptrdiff_t>(offset),
                              data.begin() + static_cast<ptrdiff_t>(offset + kept));
    }
    if (data.size() < offset + bytes.size()) {
      data.resize(offset + bytes.size());
    }
    std::copy(bytes.begin(), bytes.end(), data.begin() + static_cast<ptrdiff_t>(offset));
    disk_->pending_.push_back(std::move(change));
    return {};
  }

 private:
  std::shared_ptr<CrashDisk> disk_;
};

}  // namespace kelm::testing
