/*
 * Counts temporary tags by scope, hash and format, and lowers a count when its handle goes away.
 * TempTagScopes::create raises the count and returns a TempTag with a weak pointer to the scope;
 * releasing the handle locks that pointer and passes the same value to on_drop, so one raise is
 * matched by at most one lowering. The counters of a scope sit behind its mutex, while the table
 * of scopes has no lock.
 */
#include "ovra-blobs/api/temp_tag.hpp"

#include <fmt/format.h>

#include "ovra-blobs/api/span.hpp"
#include "platform/base/error.hpp"
#include "platform/base/log.hpp"
#include "platform/base/random.hpp"

namespace ovra_blobs {

namespace {

spdlog::logger& temp_tag_log() {
  static const auto logger = ombrik::log::logger("ovra_blobs::util::temp_tag");
  return *logger;
}

}  // namespace

std::string scope_debug(Scope scope) {
  return scope == 0 ? std::string("Global") : fmt::format("Scope({})", scope);
}

std::string TempCounters::debug() const {
  return fmt::format("TempCounters {{ raw: {}, hash_seq: {} }}", raw, hash_seq);
}

// ---- TempTagScope.

void TempTagScope::create(const HashAndFormat& content) {
  log_event(temp_tag_log(), spdlog::level::trace, "Creating temp tag {}", content.debug());
  std::lock_guard lock(mutex_);
  TempCounters& c = counts_[content.hash];
  std::uint64_t& n = content.format == BlobFormat::HashSeq ? c.hash_seq : c.raw;
  // Checked before the increment, since wrapping to 0 would make protected content look
  // unprotected.
  if (n == UINT64_MAX)
    ombrik::fatal("temp tag count overflow");
  ++n;
}

void TempTagScope::on_drop(const HashAndFormat& content) {
  log_event(temp_tag_log(), spdlog::level::trace, "Dropping temp tag {}", content.debug());
  std::lock_guard lock(mutex_);
  auto it = counts_.find(content.hash);
  if (it == counts_.end()) {
    log_event(temp_tag_log(), spdlog::level::warn, "Decrementing non-existent temp tag");
    return;
  }
  std::uint64_t& n = content.format == BlobFormat::HashSeq ? it->second.hash_seq : it->second.raw;
  // An entry can exist for the other format alone, so this count may be 0 here, and lowering it
  // would wrap to the maximum.
  if (n > 0)
    --n;
  // With raw 1 and hash_seq 1, dropping the raw tag keeps the entry; dropping the other then
  // erases it.
  if (it->second.raw == 0 && it->second.hash_seq == 0)
    counts_.erase(it);
}

std::vector<HashAndFormat> TempTagScope::list() const {
  std::lock_guard lock(mutex_);
  std::vector<HashAndFormat> out;
  // Three raw tags of one hash yield one pair; the order is that of the unordered map.
  for (const auto& [hash, c] : counts_) {
    if (c.raw > 0)
      out.push_back(HashAndFormat::raw(hash));
    if (c.hash_seq > 0)
      out.push_back(HashAndFormat::hash_seq(hash));
  }
  return out;
}

bool TempTagScope::holds(const Hash& hash) const {
  std::lock_guard lock(mutex_);
  auto it = counts_.find(hash);
  return it != counts_.end() && (it->second.raw > 0 || it->second.hash_seq > 0);
}

TempCounters TempTagScope::counters(const Hash& hash) const {
  std::lock_guard lock(mutex_);
  auto it = counts_.find(hash);
  return it == counts_.end() ? TempCounters{} : it->second;
}

std::string TempTagScope::debug() const {
  // Only tries the lock, so printing a scope that is in use gives a placeholder instead of
  // waiting.
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock())
    return "TempTagScope(Mutex { data: <locked>, poisoned: false })";
  std::string map;
  for (const auto& [hash, c] : counts_) {
    if (!map.empty())
      map += ", ";
    map += fmt::format("{}: {}", hash.debug(), c.debug());
  }
  return fmt::format("TempTagScope(Mutex {{ data: TempCounterMap({{{}}}), poisoned: false }})",
                     map);
}

// ---- TempTag.

TempTag& TempTag::operator=(TempTag&& other) noexcept {
  // Without this test, a self-move would release the handle's own count and leave it disarmed.
  if (this != &other) {
    // Must run before value_ is overwritten, because the old value names the count to lower.
    release();
    on_drop_ = std::exchange(other.on_drop_, std::nullopt);
    value_ = other.value_;
  }
  return *this;
}

void TempTag::release() {
  // Disarmed before the call, so a second release does nothing.
  auto hook = std::exchange(on_drop_, std::nullopt);
  if (!hook)
    return;
  // The locked pointer keeps the scope alive during on_drop; it is null once the scope is gone.
  if (auto live = hook->lock())
    live->on_drop(value_);
}

std::string TempTag::debug() const {
  return fmt::format("TempTag {{ value: {} }}", value_.debug());
}

// ---- TempTagScopes.

std::size_t TempTagScopes::SeededHash::operator()(Scope s) const noexcept {
  // splitmix64 of the seeded number.
  std::uint64_t z = s + seed + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return static_cast<std::size_t>(z ^ (z >> 31));
}

TempTagScopes::TempTagScopes() : scopes_(0, SeededHash{ombrik::random_u64()}) {}

std::pair<Scope, std::shared_ptr<TempTagScope>> TempTagScopes::new_scope() {
  // Incremented first, so 0 stays the global scope; the counter never goes back when scopes are
  // removed.
  ++last_;
  auto [it, inserted] = scopes_.try_emplace(last_, std::make_shared<TempTagScope>());
  return {last_, it->second};
}

TempTag TempTagScopes::create(Scope scope, const HashAndFormat& value) {
  // The null placeholder avoids allocating a scope when the number is already in the table.
  auto [it, inserted] = scopes_.try_emplace(scope, nullptr);
  if (inserted)
    it->second = std::make_shared<TempTagScope>();
  it->second->create(value);
  std::weak_ptr<TagDropHook> hook = std::static_pointer_cast<TagDropHook>(it->second);
  return TempTag(value, std::move(hook));
}

void TempTagScopes::remove_scope(Scope scope) {
  // If someone still holds the scope's shared pointer, its handles go on lowering counts there,
  // but list and holds no longer see them.
  scopes_.erase(scope);
}

std::vector<HashAndFormat> TempTagScopes::list() const {
  std::vector<HashAndFormat> out;
  // Scopes are locked one after another, so this is no single snapshot, and content tagged in two
  // scopes appears twice.
  for (const auto& [id, scope] : scopes_) {
    auto part = scope->list();
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

bool TempTagScopes::holds(const Hash& hash) const {
  for (const auto& [id, scope] : scopes_) {
    if (scope->holds(hash))
      return true;
  }
  return false;
}

}  // namespace ovra_blobs
