// The download queue: the records of the family state's `downloads` (in queue order) and their
// file "family-queue.json", rewritten whole at every change of a record's state, error or
// version. Progress changes only the memory copy.
//
// Every operation that changes records holds downloads_mu for its whole duration, the save
// included, so the file always shows one state of the list. Saves sync the file: from a task,
// run them on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "desktop/family/state.hpp"

namespace ombrik::desktop::family {

inline constexpr std::string_view kPartialSuffix = ".ombrik-part";

// Writes `records` to "family-queue.json" through "family-queue.tmp". A failure is the line
// "file de téléchargement : {error}" on the error output; the old file stays.
void save_download_queue(const std::filesystem::path& data_dir, std::span<const Item> records);

// One change of a record.
struct QueueChange {
  enum class Kind {
    kRunning,         // state running, error emptied
    kDone,            // state done
    kWaiting,         // state waiting; the error becomes `error` when one is given
    kFailed,          // state failed, error `error`
    kChangedVersion,  // size and mtime_ns replaced, changed set
  };
  Kind kind;
  std::optional<std::string> error{};
  std::uint64_t size = 0;
  std::uint64_t mtime_ns = 0;

  static QueueChange running() { return {Kind::kRunning}; }
  static QueueChange done() { return {Kind::kDone}; }
  static QueueChange waiting(std::optional<std::string> error = std::nullopt) {
    return {Kind::kWaiting, std::move(error)};
  }
  static QueueChange failed(std::string error) { return {Kind::kFailed, std::move(error)}; }
  static QueueChange changed_version(std::uint64_t size, std::uint64_t mtime_ns) {
    return {Kind::kChangedVersion, std::nullopt, size, mtime_ns};
  }
};

// Applies `change` to the first record with `id`, then saves the list (also when no record has
// this id).
void mark_queue_item(FamilyState& family, std::uint64_t id, const QueueChange& change);

// Marks the first record with `id` running (error emptied) and saves the list, only while it is
// waiting; false, and nothing saved, when it is gone (a cancel removed it) or in another state.
bool start_waiting_download(FamilyState& family, std::uint64_t id);

// Sets `done` of the record `id` in memory; false when a cancel was asked for it (stop), true
// otherwise (go on).
bool report_download_progress(FamilyState& family, std::uint64_t id, std::uint64_t done);

// Deletes the partial files of the first record with `id` (failures ignored), removes every
// record with `id` and saves the list.
void discard_download(FamilyState& family, std::uint64_t id);

// `dest` with ".ombrik-part" appended to its file name.
std::filesystem::path partial_download_path(const std::filesystem::path& dest);

// The partial file's side record beside it, `dest` with ".ombrik-part.info" appended: which
// member file and version the partial file's bytes belong to (partial_record_text). A partial
// file is resumed only while its side record says the same as the record in hand.
inline constexpr std::string_view kPartialRecordSuffix = ".ombrik-part.info";
std::filesystem::path partial_record_path(const std::filesystem::path& dest);
// The side record's content for `item`: its member, share, path, size and mtime_ns, one a line.
std::string partial_record_text(const Item& item);
// Deletes the partial file of `dest` and its side record; failures are ignored.
void remove_partial_files(const std::filesystem::path& dest);

// The id of the first waiting record of `node`, in queue order.
std::optional<std::uint64_t> next_waiting_download(FamilyState& family, std::string_view node);

// A copy of the first record with `id`.
std::optional<Item> copy_download(FamilyState& family, std::uint64_t id);

// Takes `id` out of cancel_requests; true when it was there.
bool take_cancel_request(FamilyState& family, std::uint64_t id);
bool cancel_requested(FamilyState& family, std::uint64_t id);

}  // namespace ombrik::desktop::family
