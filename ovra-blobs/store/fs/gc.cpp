/*
 * Finds the blobs that something still refers to and deletes the rest, once per interval. The set
 * `live` carries the result from phase to phase: gc_mark fills it, the protect callback sees it,
 * and gc_sweep deletes what it lacks. The sweep must come last and needs a complete set, so a
 * failed or incomplete mark ends the run before anything is deleted. run_gc repeats this for as
 * long as it can still obtain the store.
 */
#include "ovra-blobs/store/fs/gc.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "ovra-blobs/api/span.hpp"
#include "platform/async/time.hpp"
#include "platform/base/log.hpp"

namespace ovra_blobs {

using ombrik::async::Task;

namespace {

spdlog::logger& gc_log() {
  static const auto logger = ombrik::log::logger("ovra_blobs::store::gc");
  return *logger;
}

// Keeps the kind of the I/O error but the text of the whole request error.
IoError request_failure(const RequestError& error) {
  return IoError(error.to_io_error().kind(), error.text());
}

// The mark phase: true when every hash sequence was read whole.
Task<IoResult<bool>> gc_mark(const Store& store, std::unordered_set<Hash>& live) {
  std::unordered_set<Hash> roots;
  // Temporary tags are read before tags, so content that already has its tag when its temporary
  // tag goes is found by at least one of the two listings.
  log_event(gc_log(), spdlog::level::debug, "traversing temp roots");
  {
    auto listing = co_await store.tags_list_temp();
    if (!listing)
      co_return std::unexpected(request_failure(listing.error()));
    while (auto item = co_await listing->next()) {
      if (!*item)
        co_return std::unexpected(std::move(item->error()));
      const HashAndFormat& content = **item;
      log_event(gc_log(), spdlog::level::debug, "adding temp root {}", content.debug());
      live.insert(content.hash);
      // `roots` is a set, so a hash sequence named by several tags is walked once. Content of
      // another format protects its own hash alone.
      if (content.format == BlobFormat::HashSeq)
        roots.insert(content.hash);
    }
  }
  log_event(gc_log(), spdlog::level::debug, "traversing tags");
  {
    auto listing = co_await store.tags_list();
    if (!listing)
      co_return std::unexpected(request_failure(listing.error()));
    while (auto item = co_await listing->next()) {
      if (!*item)
        co_return std::unexpected(std::move(item->error()));
      const TagEntry& entry = **item;
      const HashAndFormat content{entry.hash, entry.format};
      log_event(gc_log(), spdlog::level::debug, "adding root {} {}", entry.name.debug(),
                content.debug());
      live.insert(entry.hash);
      if (entry.format == BlobFormat::HashSeq)
        roots.insert(entry.hash);
    }
  }
  bool whole = true;
  for (const Hash& root : roots) {
    auto children = store.export_verified_hashes(root);
    while (auto child = co_await children.next()) {
      if (!*child) {
        log_event(gc_log(), spdlog::level::warn, "error while traversing hashseq: {}: None",
                  child->error().text());
        // The walk goes on after an error, so the other children and roots are still read and
        // their failures logged; the flag then makes gc_run_once skip the sweep.
        whole = false;
        continue;
      }
      // Children go into `live` but not into `roots`: the walk is one level deep, and a child that
      // is itself a hash sequence has its own children marked only if a tag names it as one.
      live.insert(**child);
    }
  }
  log_event(gc_log(), spdlog::level::debug, "gc mark done. found {} live blobs", live.size());
  co_return whole;
}

Task<IoResult<void>> gc_sweep(const Store& store, const std::unordered_set<Hash>& live) {
  auto listing = store.blobs_list_hashes();
  std::vector<Hash> batch;
  std::uint64_t count = 0;
  while (auto item = co_await listing.next()) {
    if (!*item)
      co_return std::unexpected(std::move(item->error()));
    if (!live.contains(**item)) {
      batch.push_back(**item);
      ++count;
    }
    // With 250 blobs not live, two batches of 100 are deleted inside the loop and the last 50
    // after it. A later failure does not bring back the batches already deleted.
    if (batch.size() >= 100) {
      if (auto deleted = co_await store.blobs_delete(std::move(batch)); !deleted)
        co_return std::unexpected(request_failure(deleted.error()));
      // The vector was moved from, so a fresh one starts the next batch.
      batch = {};
    }
  }
  if (!batch.empty()) {
    if (auto deleted = co_await store.blobs_delete(std::move(batch)); !deleted)
      co_return std::unexpected(request_failure(deleted.error()));
  }
  if (auto synced = co_await store.sync_db(); !synced)
    co_return std::unexpected(request_failure(synced.error()));
  log_event(gc_log(), spdlog::level::debug, "deleted {} blobs", count);
  co_return IoResult<void>();
}

}  // namespace

Task<IoResult<void>> gc_run_once(const Store& store, std::unordered_set<Hash>& live,
                                 const ProtectCallback& protect) {
  // Hashes already in `live` on entry count as protected and survive the sweep, since marking only
  // adds to the set.
  log_event(gc_log(), spdlog::level::debug, "gc: start externally_protected={}", live.size());
  if (auto cleared = co_await store.clear_protected(); !cleared)
    co_return std::unexpected(request_failure(cleared.error()));
  auto marked = co_await gc_mark(store, live);
  if (!marked) {
    log_event(gc_log(), spdlog::level::err, "error during gc mark: {}", marked.error().text());
    co_return std::unexpected(std::move(marked.error()));
  }
  if (!*marked) {
    log_event(gc_log(), spdlog::level::warn,
              "gc: sweep cancelled: a hash sequence could not be read whole");
    co_return IoResult<void>();
  }
  if (protect) {
    const ProtectVerdict verdict = co_await protect(live);
    // An abort is a success to the caller, like a cancelled sweep, so run_gc logs no failed run
    // for it.
    if (verdict == ProtectVerdict::Abort) {
      log_event(gc_log(), spdlog::level::info, "abort gc run: protect callback indicated abort");
      co_return IoResult<void>();
    }
  }
  log_event(gc_log(), spdlog::level::debug, "gc: sweep total_protected={}", live.size());
  if (auto swept = co_await gc_sweep(store, live); !swept) {
    log_event(gc_log(), spdlog::level::err, "error during gc sweep: {}", swept.error().text());
    co_return swept;
  }
  log_event(gc_log(), spdlog::level::debug, "gc: done");
  co_return IoResult<void>();
}

Task<> run_gc(WeakStore weak, CollectorOptions options) {
  log_event(gc_log(), spdlog::level::debug, "gc enabled with interval {}",
            std::chrono::duration_cast<std::chrono::milliseconds>(options.interval));
  std::unordered_set<Hash> live;
  for (;;) {
    // Each run starts from an empty set; a hash left over from the last run would keep its blob
    // after its tag had gone.
    live.clear();
    co_await ombrik::async::sleep(options.interval);
    // The store is looked up after the sleep, so its end is noticed when the current interval is
    // over.
    std::optional<Store> store = weak.upgrade();
    if (!store) {
      log_event(gc_log(), spdlog::level::debug, "gc: store dropped, stopping");
      co_return;
    }
    auto ran = co_await gc_run_once(*store, live, options.protect);
    // Gives up the strong reference before the next sleep, which would otherwise hold the store
    // open for a whole interval.
    store.reset();
    if (!ran)
      log_event(gc_log(), spdlog::level::err, "error during gc run: {}", ran.error().text());
  }
}

}  // namespace ovra_blobs
