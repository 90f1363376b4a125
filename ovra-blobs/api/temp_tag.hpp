// Temporary tags: counted, in-memory protections of content against garbage collection. A
// TempTag handle protects one HashAndFormat for as long as it lives, counted in a scope; the
// store actor keeps the scopes (TempTagScopes), 0 being the global scope and every batch getting
// a new one. Handles refer to their scope only weakly: once a scope is removed and its holders
// let it go, dropping a handle of it does nothing. Nothing of this is ever stored.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ovra-blobs/api/hash.hpp"

namespace ovra_blobs {

// A temp-tag scope number; 0 is the global scope.
using Scope = std::uint64_t;

// "Global" for 0, else "Scope(n)".
std::string scope_debug(Scope scope);

// The live temporary tags of one hash, by format.
struct TempCounters {
  std::uint64_t raw = 0;
  std::uint64_t hash_seq = 0;
  // "TempCounters { raw: 1, hash_seq: 0 }".
  std::string debug() const;
  friend bool operator==(const TempCounters&, const TempCounters&) = default;
};

// Hash -> counters; an entry exists only while one of its counts is above zero.
using TempCounterMap = std::unordered_map<Hash, TempCounters>;

// How a handle reaches its scope when it is dropped.
class TagDropHook {
 public:
  virtual ~TagDropHook() = default;
  virtual std::string debug() const = 0;
  virtual void on_drop(const HashAndFormat& content) = 0;
};

// One scope: its counter map behind a lock of its own, taken for one operation at a time.
class TempTagScope final : public TagDropHook {
 public:
  // Raises the count of the content's format (trace "Creating temp tag
  // {}").
  void create(const HashAndFormat& content);
  // Lowers the count of the content's format, not below 0, and removes the
  // hash once both counts are 0 (trace "Dropping temp tag {}"); a hash without an entry only logs
  // the warning "Decrementing non-existent temp tag".
  void on_drop(const HashAndFormat& content) override;
  // (hash, Raw) for a raw count above 0, then (hash, HashSeq) for a
  // hash-sequence count above 0, entry by entry.
  std::vector<HashAndFormat> list() const;
  // Whether any count of `hash` is above 0.
  bool holds(const Hash& hash) const;
  // The counters of `hash` (zeros without an entry).
  TempCounters counters(const Hash& hash) const;
  // "TempTagScope(Mutex { data: TempCounterMap({...}), poisoned: false })".
  std::string debug() const override;

 private:
  mutable std::mutex mutex_;
  TempCounterMap counts_;
};

// A handle that protects `value` while it lives. Moved, never copied.
class TempTag {
 public:
  // A handle that protects nothing and counts nowhere: dropping it changes nothing.
  explicit TempTag(HashAndFormat value) : value_(value) {}
  TempTag(HashAndFormat value, std::weak_ptr<TagDropHook> hook)
      : on_drop_(std::move(hook)), value_(value) {}
  TempTag(TempTag&& other) noexcept
      : on_drop_(std::exchange(other.on_drop_, std::nullopt)), value_(other.value_) {}
  TempTag& operator=(TempTag&& other) noexcept;
  TempTag(const TempTag&) = delete;
  TempTag& operator=(const TempTag&) = delete;
  // While the handle still refers to a scope that lives, lowers its count.
  ~TempTag() { release(); }

  const HashAndFormat& value() const { return value_; }
  const Hash& hash() const { return value_.hash; }
  BlobFormat format() const { return value_.format; }
  // Whether dropping the handle would still lower a count (it refers to a scope, live or not).
  bool is_armed() const { return on_drop_.has_value(); }

  // Disarms the handle; its count stays until its scope ends.
  void leak() { on_drop_.reset(); }

  // "TempTag { value: (<hex>, Raw) }".
  std::string debug() const;

 private:
  void release();

  std::optional<std::weak_ptr<TagDropHook>> on_drop_;
  HashAndFormat value_;
};

// The store actor's table of scopes. Used by the actor's task only; each scope has its own lock.
class TempTagScopes {
 public:
  TempTagScopes();

  // The next number (the first is 1) and a new, empty scope under it.
  std::pair<Scope, std::shared_ptr<TempTagScope>> new_scope();
  // A handle counted in `scope`, which is created (empty) when the table does
  // not hold it.
  TempTag create(Scope scope, const HashAndFormat& value);
  // The table lets go of `scope`; nothing when it holds none.
  void remove_scope(Scope scope);
  // The pairs of every scope, scope after scope.
  std::vector<HashAndFormat> list() const;
  // Whether a live temporary tag of any scope protects `hash`.
  bool holds(const Hash& hash) const;
  // The number of scopes held.
  std::size_t size() const { return scopes_.size(); }

 private:
  // Scope numbers hashed with a seed drawn once per table.
  struct SeededHash {
    std::uint64_t seed = 0;
    std::size_t operator()(Scope s) const noexcept;
  };
  std::unordered_map<Scope, std::shared_ptr<TempTagScope>, SeededHash> scopes_;
  Scope last_ = 0;
};

}  // namespace ovra_blobs
