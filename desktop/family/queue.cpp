/*
 * Keeps the list of downloads in memory and mirrors it to disk, finding records by id with a
 * linear search under downloads_mu. A download is picked with next_waiting_download, claimed with
 * start_waiting_download, and then moved on by mark_queue_item or removed by discard_download.
 * Cancel requests live apart under cancel_mu and reach a running transfer through the result of
 * report_download_progress.
 */
#include "desktop/family/queue.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "platform/base/log.hpp"

namespace ombrik::desktop::family {

namespace fs = std::filesystem;

// Takes no lock itself: callers pass the live list while holding downloads_mu. A failed write is
// only logged, so the change in memory stands.
void save_download_queue(const fs::path& data_dir, std::span<const Item> records) {
  auto saved = write_state_file(data_dir / kQueueFile, serialize_download_queue(records));
  if (!saved)
    log::logger("ombrik_desktop::family")
        ->error("file de téléchargement : {}", saved.error().text());
}

namespace {

// The pointer leads into the vector, so it is valid only while downloads_mu is held and no record
// is added or erased.
Item* find_item(std::vector<Item>& items, std::uint64_t id) {
  auto it = std::find_if(items.begin(), items.end(), [&](const Item& i) { return i.id == id; });
  return it == items.end() ? nullptr : &*it;
}

}  // namespace

void mark_queue_item(FamilyState& family, std::uint64_t id, const QueueChange& change) {
  std::lock_guard lock(family.downloads_mu);
  if (Item* item = find_item(family.downloads, id)) {
    switch (change.kind) {
      case QueueChange::Kind::kRunning:
        item->state = DownloadState::kRunning;
        item->error.clear();
        break;
      case QueueChange::Kind::kDone:
        item->state = DownloadState::kDone;
        break;
      case QueueChange::Kind::kWaiting:
        item->state = DownloadState::kWaiting;
        if (change.error)
          item->error = *change.error;
        break;
      case QueueChange::Kind::kFailed:
        item->state = DownloadState::kFailed;
        item->error = change.error.value_or(std::string());
        break;
      // State and `done` stay as they are; only the version data changes.
      case QueueChange::Kind::kChangedVersion:
        item->size = change.size;
        item->mtime_ns = change.mtime_ns;
        item->changed = true;
        break;
    }
  }
  save_download_queue(family.data_dir, family.downloads);
}

// The state is checked again under the lock because the id was picked under an earlier one, and
// the record may have been removed or changed since.
bool start_waiting_download(FamilyState& family, std::uint64_t id) {
  std::lock_guard lock(family.downloads_mu);
  Item* item = find_item(family.downloads, id);
  if (item == nullptr || item->state != DownloadState::kWaiting)
    return false;
  item->state = DownloadState::kRunning;
  item->error.clear();
  save_download_queue(family.data_dir, family.downloads);
  return true;
}

bool report_download_progress(FamilyState& family, std::uint64_t id, std::uint64_t done) {
  {
    std::lock_guard lock(family.downloads_mu);
    if (Item* item = find_item(family.downloads, id))
      item->done = done;
  }
  // Asked after downloads_mu is released, so the two mutexes are never nested here.
  return !cancel_requested(family, id);
}

void discard_download(FamilyState& family, std::uint64_t id) {
  std::lock_guard lock(family.downloads_mu);
  // The files go first, as their paths come from the record's `dest`; `item` must not be used
  // after the erase.
  if (Item* item = find_item(family.downloads, id))
    remove_partial_files(item->dest);
  std::erase_if(family.downloads, [&](const Item& i) { return i.id == id; });
  save_download_queue(family.data_dir, family.downloads);
}

fs::path partial_download_path(const fs::path& dest) {
  fs::path partial = dest;
  // Appends to the name without a separator: "a/film.mkv" becomes "a/film.mkv.ombrik-part".
  // Keeping the extension stops film.mkv and film.srt from sharing a partial file.
  partial += kPartialSuffix;
  return partial;
}

fs::path partial_record_path(const fs::path& dest) {
  fs::path record = dest;
  record += kPartialRecordSuffix;
  return record;
}

std::string partial_record_text(const Item& item) {
  // Node and share ids and listed paths hold no line break (valid_relative_path refuses control
  // characters), so the lines cannot run into one another.
  return fmt::format("ombrik-part 1\n{}\n{}\n{}\n{}\n{}\n", item.node, item.share, item.path,
                     item.size, item.mtime_ns);
}

void remove_partial_files(const fs::path& dest) {
  // With an error code, remove does not throw on a filesystem error, so the side record is still
  // tried when the partial file cannot be deleted.
  std::error_code ec;
  fs::remove(partial_download_path(dest), ec);
  fs::remove(partial_record_path(dest), ec);
}

std::optional<std::uint64_t> next_waiting_download(FamilyState& family, std::string_view node) {
  std::lock_guard lock(family.downloads_mu);
  for (const auto& item : family.downloads)
    if (item.node == node && item.state == DownloadState::kWaiting)
      return item.id;
  return std::nullopt;
}

std::optional<Item> copy_download(FamilyState& family, std::uint64_t id) {
  std::lock_guard lock(family.downloads_mu);
  if (Item* item = find_item(family.downloads, id))
    return *item;
  return std::nullopt;
}

// Consumes the request, so a second call returns false; cancel_requested only looks.
bool take_cancel_request(FamilyState& family, std::uint64_t id) {
  std::lock_guard lock(family.cancel_mu);
  return family.cancel_requests.erase(id) > 0;
}

bool cancel_requested(FamilyState& family, std::uint64_t id) {
  std::lock_guard lock(family.cancel_mu);
  return family.cancel_requests.contains(id);
}

}  // namespace ombrik::desktop::family
