/*
 * Streams the store's blob, tag and temp-tag listings to their requesters and serves a batch until
 * its updates end. The two database listings share one shape: a job on the blocking pool fills a
 * Rows from a range over a snapshot, the coroutine sends those rows on, and the cycle repeats
 * until a trip reports the end. A listing that runs to its end closes with one Done or Error item,
 * while a failed send stops it at once with no closing item. A batch instead finishes by telling
 * the store, over the internal channel, to clear its scope.
 */
#include "ovra-blobs/store/fs/tasks.hpp"

#include <fmt/format.h>

#include "platform/async/runtime.hpp"

namespace ovra_blobs {

namespace proto = api::proto;
using ombrik::async::Task;

namespace {

spdlog::logger& meta_log() {
  static const auto logger = ombrik::log::logger("ovra_blobs::store::fs::meta");
  return *logger;
}

// Rows read per trip to the blocking pool.
constexpr std::size_t kRowsPerRead = 256;

// Only the text survives: whatever the database error was, receivers see the kind kOther.
IoError database_error(const kelm::StoreError& error) {
  return IoError(IoErrorKind::kOther, error.text());
}

// Makes a half-open range: from "a" to "c" yields "a" and "b" but not "c". A missing tag leaves
// that side open.
kelm::KeyBound bound(const std::optional<Tag>& tag, bool start) {
  if (!tag)
    return kelm::KeyBound::unbounded();
  return start ? kelm::KeyBound::included(tag->bytes()) : kelm::KeyBound::excluded(tag->bytes());
}

// One trip's rows: what was read, and whether the listing ended (with an error or not).
template <class T>
struct Rows {
  std::vector<T> values;
  bool ended = false;
  // Set only together with `ended`. Values read before the error stay valid and are sent ahead of
  // it.
  std::optional<IoError> error;
};

// A range over a snapshot's table, kept with the snapshot and read on the blocking pool.
template <class Table>
struct Listing {
  ReadBlobTables snapshot;
  // Declared after the snapshot, so it is destroyed first and does not outlive the snapshot it was
  // made from.
  typename Table::Range range;
};

}  // namespace

Task<> list_blobs(ReadBlobTables snapshot, proto::ItemSender<BlobListItem> tx) {
  auto range = snapshot.blobs.range(kelm::KeyBound::unbounded(), kelm::KeyBound::unbounded());
  auto listing = std::make_shared<Listing<ReadBlobsTable>>(
      Listing<ReadBlobsTable>{std::move(snapshot), std::move(range)});
  for (;;) {
    // The job holds its own reference to the listing. Each trip is awaited before the next starts,
    // so the range is never advanced by two threads at once.
    auto read = [listing]() {
      Rows<Hash> out;
      // With 600 blobs the trips return 256, 256 and 88 rows, and the third sees the end. With
      // exactly 256, a second, empty trip is needed to find it.
      while (out.values.size() < kRowsPerRead) {
        auto entry = listing->range.next(kelm::RangeSide::Front);
        if (!entry) {
          out.error = database_error(entry.error());
          out.ended = true;
          break;
        }
        if (!*entry) {
          out.ended = true;
          break;
        }
        out.values.push_back(Hash::from_slice((*entry)->key()));
      }
      return out;
    };
    auto rows = co_await ombrik::async::spawn_blocking(std::move(read));
    // Here the pool job itself failed, not a database read. Turning that into an ended, empty
    // batch lets the code below report both failures the same way.
    if (!rows) {
      Rows<Hash> failed;
      failed.ended = true;
      failed.error = IoError(IoErrorKind::kOther, rows.error().text());
      rows = std::move(failed);
    }
    for (const Hash& hash : rows->values) {
      BlobListItem item{BlobListItem::Listed{hash}};
      if (auto ok = co_await tx.send(std::move(item)); !ok)
        co_return;
    }
    if (!rows->ended)
      continue;
    if (rows->error) {
      log_event(meta_log(), spdlog::level::err, "error listing blobs: {}", rows->error->text());
      BlobListItem item{BlobListItem::Error{std::move(*rows->error)}};
      (void)co_await tx.send(std::move(item));
    } else {
      BlobListItem item{BlobListItem::Done{}};
      (void)co_await tx.send(std::move(item));
    }
    // The snapshot and its read transaction are released on the blocking pool.
    auto release = [listing = std::move(listing)]() mutable { listing.reset(); };
    (void)co_await ombrik::async::spawn_blocking(std::move(release));
    co_return;
  }
}

Task<> list_tags(ReadBlobTables snapshot, ListTagsRequest request,
                 proto::ItemSender<ListItem<TagEntry>> tx) {
  using Item = ListItem<TagEntry>;
  auto range = snapshot.tags.range(bound(request.from, true), bound(request.to, false));
  auto listing = std::make_shared<Listing<ReadTagsTable>>(
      Listing<ReadTagsTable>{std::move(snapshot), std::move(range)});
  const bool raw = request.raw, hash_seq = request.hash_seq;
  for (;;) {
    auto read = [listing, raw, hash_seq]() {
      Rows<TagEntry> out;
      // Counts only rows that pass the filter, so one trip may scan far more than 256 entries when
      // few tags match.
      while (out.values.size() < kRowsPerRead) {
        auto entry = listing->range.next(kelm::RangeSide::Front);
        if (!entry) {
          out.error = database_error(entry.error());
          out.ended = true;
          break;
        }
        if (!*entry) {
          out.ended = true;
          break;
        }
        auto value = HashAndFormat::from_bytes((*entry)->value());
        // An undecodable value ends the whole listing instead of being skipped, though tags
        // gathered earlier in the trip are still sent.
        if (!value) {
          out.error = IoError(
              IoErrorKind::kInvalidData,
              fmt::format("inconsistent database state: the value of tag {} does not decode ({})",
                          Tag::from_bytes((*entry)->key()).display(),
                          wire_error_text(value.error())));
          out.ended = true;
          break;
        }
        // Any format other than Raw follows `hash_seq`. With both flags false the scan still runs,
        // but sends no tags.
        const bool wanted = value->format == BlobFormat::Raw ? raw : hash_seq;
        if (wanted)
          out.values.push_back(
              TagEntry{Tag::from_bytes((*entry)->key()), value->hash, value->format});
      }
      return out;
    };
    auto rows = co_await ombrik::async::spawn_blocking(std::move(read));
    if (!rows) {
      Rows<TagEntry> failed;
      failed.ended = true;
      failed.error = IoError(IoErrorKind::kOther, rows.error().text());
      rows = std::move(failed);
    }
    for (TagEntry& entry : rows->values) {
      Item item{typename Item::Value{std::move(entry)}};
      if (auto ok = co_await tx.send(std::move(item)); !ok)
        co_return;
    }
    if (!rows->ended)
      continue;
    Item last = rows->error ? Item{Item::Error{std::move(*rows->error)}} : Item{Item::Done{}};
    (void)co_await tx.send(std::move(last));
    // Moved, not copied, so the coroutine keeps no reference that would delay the release.
    auto release = [listing = std::move(listing)]() mutable { listing.reset(); };
    (void)co_await ombrik::async::spawn_blocking(std::move(release));
    co_return;
  }
}

// Stands in for a listing that could not start: the requester gets one Error item and no Done.
Task<> report_blob_list_failure(IoError error, proto::ItemSender<BlobListItem> tx) {
  BlobListItem item{BlobListItem::Error{IoError(IoErrorKind::kOther, error.text())}};
  (void)co_await tx.send(std::move(item));
}

Task<> report_tag_list_failure(IoError error, proto::ItemSender<ListItem<TagEntry>> tx) {
  ListItem<TagEntry> item{ListItem<TagEntry>::Error{IoError(IoErrorKind::kOther, error.text())}};
  (void)co_await tx.send(std::move(item));
}

// Works from a list taken by value, so later changes to the temp tags don't show. An empty list
// sends just Done.
Task<> list_temp_tags(std::vector<HashAndFormat> contents,
                      proto::ItemSender<ListItem<HashAndFormat>> tx) {
  using Item = ListItem<HashAndFormat>;
  for (const HashAndFormat& content : contents) {
    Item item{Item::Value{content}};
    if (auto ok = co_await tx.send(std::move(item)); !ok)
      co_return;
  }
  Item done{Item::Done{}};
  (void)co_await tx.send(std::move(done));
}

Task<> run_batch(proto::Reply<Scope> tx, proto::UpdateReceiver<BatchMessage> updates, Scope scope,
                 std::shared_ptr<TempTagScope> scope_state, StoreContext ctx, Span span) {
  log_in(span, store_log(), spdlog::level::trace, "created scope {}", scope);
  // If the scope can't be delivered, the updates are never read, but control still reaches the
  // clearing step below.
  if (auto sent = tx.send(scope); !sent) {
    log_in(span, store_log(), spdlog::level::err, "batch failed: {}",
           IoError(IoErrorKind::kBrokenPipe, "the batch's requester is gone").text());
  } else {
    // Runs until the update channel yields nothing more. Messages other than Release are ignored.
    while (auto message = co_await updates.recv()) {
      if (const auto* release = std::get_if<BatchMessage::Release>(&message->value))
        scope_state->on_drop(release->content);
    }
  }
  // Sent on both paths, and after the loop, so releases already received are applied before the
  // scope is cleared.
  StoreInternalCommand clear{StoreInternalCommand::ClearScope{scope}};
  (void)co_await ctx->internal.send(std::move(clear));
}

}  // namespace ovra_blobs
