/*
 * Downloads a member's waiting files from other members that hold the same content. blob_download
 * asks the connected, online members which blob a file is, agreed_blob settles on one answer, and
 * fetch_from_members brings it into the blob store and exports it to its destination. Sources are
 * connected to in parallel but transfer one at a time, each going on from what the store already
 * holds. The queue record ends as done, goes back to waiting with the error, or is discarded after
 * a cancel. Registry and disk work is mostly passed to blocking.
 */
#include "desktop/family/blob_fetch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "desktop/family/blocking.hpp"
#include "desktop/family/commands.hpp"
#include "desktop/family/directory_client.hpp"
#include "desktop/family/download_worker.hpp"
#include "desktop/family/queue.hpp"
#include "desktop/family/stall.hpp"
#include "desktop/i18n/lang.hpp"
#include "engine/blobs.hpp"
#include "engine/family.hpp"
#include "engine/registry_file.hpp"
#include "engine/registry_ops.hpp"
#include "ovra-blobs/get/remote.hpp"
#include "platform/async/task_set.hpp"
#include "platform/base/state_file.hpp"
#include "platform/base/time.hpp"
#include "platform/base/unicode.hpp"
#include "platform/base/unique_fd.hpp"

namespace ombrik::desktop::family {

// Lists whom to fetch from: each member of the registry's groups once, without this machine.
// Others qualify by being online; for the owner, the caller's owner_is_source decides instead of
// the online map.
std::vector<BlobSource> member_sources(FamilyState& family, std::string_view owner,
                                       bool owner_is_source) {
  auto registry = engine::load_registry(family.data_dir);
  if (!registry)
    registry = engine::default_registry();
  auto own = machine_id(family.data_dir);
  const std::string me = own ? *own : std::string();
  std::map<std::string, bool> online;
  {
    // Copied so that online_mu is not held during the walk over the groups.
    std::lock_guard lock(family.online_mu);
    online = family.online;
  }
  std::set<std::string> taken;
  std::vector<BlobSource> sources;
  for (const auto& group : registry->families)
    for (const auto& member : group.members) {
      if (member.node == me || taken.contains(member.node))
        continue;
      bool source = member.node == owner ? owner_is_source : [&] {
        auto it = online.find(member.node);
        return it != online.end() && it->second;
      }();
      // A member that is no source is not put in `taken`; one that is gets listed once even when
      // it belongs to several groups.
      if (!source)
        continue;
      taken.insert(member.node);
      auto addr = engine::parse_member_identity(member.node, member.relays);
      if (addr)
        sources.push_back({member.node, std::move(*addr)});
    }
  return engine::shuffle_sources(std::move(sources));
}

// One differing hash voids the whole vote, even after a match was chosen. For size 12, answers
// A/10 and A/12 give the second; A/12 and B/12 give nothing, and so does A/10 alone.
std::optional<engine::GuestBlob> agreed_blob(const std::vector<engine::GuestBlob>& answers,
                                             std::uint64_t size) {
  std::optional<engine::GuestBlob> chosen;
  for (const auto& answer : answers) {
    if (!answers.empty() && answer.hash != answers.front().hash)
      return std::nullopt;
    if (!chosen && answer.size == size)
      chosen = answer;
  }
  return chosen;
}

// Keeps the codes, in the order given, of groups that this registry knows and that have both
// members. With groups A and B, where `me` is in both and the owner only in A, the result is A.
std::vector<std::string> shared_groups(const engine::Registry& registry, std::string_view me,
                                       std::string_view owner,
                                       const std::vector<std::string>& groups) {
  std::vector<std::string> out;
  for (const auto& code : groups)
    for (const auto& group : registry.families)
      if (group.code == code && engine::family_has_member(group, me) &&
          engine::family_has_member(group, owner)) {
        out.push_back(code);
        // Stops at the first match, so a code that two registry groups carry is not added twice.
        break;
      }
  return out;
}

namespace {

namespace fs = std::filesystem;
using ovra_blobs::Hash;
using ovra_blobs::HashAndFormat;
namespace get = ovra_blobs::get;

inline constexpr std::string_view kCancelledFetch = "download cancelled";
inline constexpr std::string_view kMemberUnreachable = "member unreachable";
inline constexpr std::string_view kNoMemberSent = "no member could send the file";
inline constexpr std::string_view kNoSource = "no source";

// What the store holds of the raw blob: complete or not, and its bytes held.
struct Local {
  bool complete = false;
  std::uint64_t bytes = 0;
};

async::Task<Result<Local>> local_check(const ovra_blobs::Store& store, const Hash& hash) {
  auto info = co_await get::remote_local_info(store, HashAndFormat::raw(hash));
  if (!info)
    co_return fail(info.error().text());
  co_return Local{get::local_info_is_complete(*info), get::local_info_local_bytes(*info)};
}

// The tag that protects the content of `blob`: the tag of a kept copy of the same content when
// the index has one, else a new tag set in the store and recorded with an incomplete record.
async::Task<Result<std::string>> tag_for(engine::BlobsPtr blobs, const engine::GuestBlob& blob,
                                         const Item& record, const std::string& key) {
  const Hash hash(blob.hash);
  {
    // The lock covers the search only and is released before the awaits below.
    auto locked = blobs->lock();
    for (const auto& item : locked.items())
      if (item.hash == hash && !item.owner.empty())
        co_return item.tag;
  }
  std::string tag = engine::random_token();
  // The tag is set in the store before the index records it, so a failure here leaves no record
  // that names a missing tag.
  auto set = co_await blobs->store().tags_set(ovra_blobs::Tag(tag), HashAndFormat::raw(hash));
  if (!set)
    co_return fail(set.error().text());
  // This is the index's Item, not the download queue's Item that `record` is.
  engine::blobs::Item item;
  item.tag = tag;
  item.hash = hash;
  item.size = blob.size;
  item.owner = record.node;
  item.path = key;
  item.version = proto::Version{record.size, record.mtime_ns};
  item.groups = blob.groups;
  // It stays false until fetch_from_members finds the content whole. After a failed fetch the
  // record remains, and the next try finds it by its hash and reuses the tag.
  item.complete = false;
  item.used = now_secs();
  co_await blobs->record_item(std::move(item), engine::kFamilyLogTarget);
  co_return tag;
}

// One member's transfer into the store, its progress reported as the local bytes plus those
// received. Fails with kCancelledFetch (the connection closed with "cancelled") when a report is
// refused, with the getter's error otherwise; succeeds when the getter ends.
async::Task<Result<>> transfer_from(engine::BlobsPtr blobs, p2p::ConnectionPtr connection,
                                    Hash hash, std::uint64_t size, FamilyStatePtr family,
                                    std::uint64_t id, std::uint64_t local,
                                    std::shared_ptr<Progress> progress) {
  auto items =
      get::remote_progress_stream(get::remote_get_begin(blobs->store(), connection, hash, size));
  for (;;) {
    auto item = co_await items.next();
    // The end of the stream does not prove that the blob is whole, which is why fetch_from_members
    // asks the store again after each transfer.
    if (!item)
      co_return Result<>{};
    // Every item counts as a sign of life for the stall limit, not just those that carry bytes.
    progress->bump();
    if (auto* bytes = std::get_if<get::FetchProgressItem::Progress>(&item->value)) {
      // The count covers this transfer only: with 300 bytes held before and 200 received, 500 is
      // reported.
      if (!report_download_progress(*family, id, local + bytes->bytes)) {
        connection->close(0, "cancelled");
        co_return fail(std::string(kCancelledFetch));
      }
    } else if (auto* error = std::get_if<get::FetchProgressItem::Error>(&item->value)) {
      co_return fail(error->error.text());
    } else {
      co_return Result<>{};
    }
  }
}

// A blob transfer connection to the member, through each of its relays in turn (by node id
// alone when it has none), each try within the engine's connection time limit.
async::Task<Result<p2p::ConnectionPtr>> connect_source(p2p::EndpointPtr endpoint,
                                                       engine::MemberAddr addr) {
  p2p::NodeAddr target{addr.id, std::nullopt, {}};
  if (addr.relays.empty())
    co_return co_await engine::connect_blobs_peer(endpoint, target);
  // A placeholder: the loop runs at least once, so what is returned is the first connection that
  // opens or the error of the last relay tried.
  Result<p2p::ConnectionPtr> last = fail("no relay");
  for (const auto& relay : addr.relays) {
    target.relay_url = relay;
    last = co_await engine::connect_blobs_peer(endpoint, target);
    if (last)
      break;
  }
  co_return last;
}

// One source's connection attempt: whose, and the connection or why there is none.
struct SourceAttempt {
  std::string node;
  Result<p2p::ConnectionPtr> connection;
};

// A failed connection is returned as data next to the node, so that the caller can tell whether it
// was the owner's.
async::Task<SourceAttempt> attempt_source(p2p::EndpointPtr endpoint, BlobSource source) {
  auto connection = co_await connect_source(std::move(endpoint), std::move(source.addr));
  co_return SourceAttempt{std::move(source.node), std::move(connection)};
}

// Copies what the metadata of the exported file says into every kept record of `hash`.
Result<> record_exported(engine::Blobs& blobs, const Hash& hash, const fs::path& dest) {
  // Held over the stat, the changes and the save, so other users of the index do not see only some
  // of the records updated.
  auto locked = blobs.lock();
  struct stat st {};
  if (::stat(dest.c_str(), &st) != 0)
    return std::unexpected(Error::from_errno("reading the metadata of " + dest.string(), errno));
  const std::uint64_t mtime =
      static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000u + st.st_mtim.tv_nsec;
  const std::uint64_t now = now_secs();
  for (auto& item : locked.items())
    if (item.hash == hash && !item.owner.empty()) {
      item.file = dest;
      // `seen` describes the file as it is on this disk, while `version` holds the size and time
      // from the download record.
      item.seen = proto::Version{static_cast<std::uint64_t>(st.st_size), mtime};
      item.used = now;
    }
  locked.save();
  return {};
}

}  // namespace

// Goes through fixed steps: sources, tag, transfer, completion mark, export, then making the file
// durable. Progress is reported on the queue record, but whether that record ends as done or
// waiting is left to the caller. On success the value is the file's name.
async::Task<TransferResult<std::string>> fetch_from_members(engine::GuestBlob blob, Item record,
                                                            fs::path base, FamilyStatePtr family,
                                                            p2p::EndpointPtr endpoint,
                                                            bool owner_is_source) {
  engine::BlobsPtr blobs = family->blobs();
  if (!blobs)
    co_return fail(std::string(engine::kNoMultiSource));
  const Hash hash(blob.hash);
  const std::string key = record.share + "/" + record.path;
  const std::uint64_t id = record.id;

  auto find = [family, owner = record.node, owner_is_source] {
    return member_sources(*family, owner, owner_is_source);
  };
  auto sources = co_await blocking(std::move(find));

  // The tag comes first, so the content is protected before the store is asked how much of it is
  // there.
  auto tag = co_await tag_for(blobs, blob, record, key);
  if (!tag)
    co_return std::unexpected(tag.error());

  auto local = co_await local_check(blobs->store(), hash);
  if (!local)
    co_return std::unexpected(local.error());
  std::optional<Error> last_error;
  // The owner could not be reached, or its connection was lost before the content was whole.
  bool owner_lost = false;
  // Content that is already whole needs no source and goes straight to the export, for instance
  // after an earlier try that failed only at writing the file.
  if (!local->complete) {
    async::TaskSet<SourceAttempt> attempts(endpoint->executor());
    // All the attempts start at once, so the others go on connecting while one source is
    // transferring.
    for (const auto& source : sources)
      attempts.spawn(attempt_source(endpoint, source));
    while (!local->complete) {
      auto attempt = co_await attempts.join_next();
      if (!attempt)
        break;
      // Here the task itself failed, so there is no node to compare with the owner and owner_lost
      // stays as it was.
      if (!*attempt) {
        last_error = Error(std::string(kMemberUnreachable));
        continue;
      }
      const bool owner = (*attempt)->node == record.node;
      auto& connected = (*attempt)->connection;
      if (!connected) {
        // Once set it stays set, whatever the other sources do; it is only passed on when the
        // whole fetch fails.
        owner_lost = owner_lost || owner;
        last_error = connected.error().text() == engine::kBlobsConnectTimedOut
                         ? Error(std::string(kMemberUnreachable))
                         : connected.error();
        continue;
      }
      p2p::ConnectionPtr connection = *connected;
      // Shows the bytes already held, and notices a cancel made while the connections were being
      // opened before any data is requested.
      if (!report_download_progress(*family, id, local->bytes)) {
        connection->close(0, "cancelled");
        co_return fail(std::string(kCancelledFetch));
      }
      auto progress = std::make_shared<Progress>();
      auto moved = co_await within_stall_limit(
          *family->clock, family->options.stall_limit, *connection, progress,
          transfer_from(blobs, connection, hash, blob.size, family, id, local->bytes, progress));
      if (!moved) {
        // A cancel ends the whole fetch, while any other error only moves on to the next source.
        if (moved.error().text() == kCancelledFetch)
          co_return std::unexpected(moved.error());
        last_error = moved.error();
        owner_lost = owner_lost || (owner && lost_connection(*connection));
      }
      connection->close(0, "done");
      // Asked after a failed transfer too, because its partial bytes count. If a source stops at
      // 60 of 100 bytes, the next one's progress starts from 60.
      local = co_await local_check(blobs->store(), hash);
      if (!local)
        co_return std::unexpected(local.error());
    }
  }
  // Reached once the attempts are used up. The cause is the last error met, or kNoSource when none
  // was recorded, as with an empty source list.
  if (!local->complete)
    co_return std::unexpected(TransferError(
        Error(std::string(kNoMemberSent), last_error ? *last_error : Error(std::string(kNoSource))),
        owner_lost));

  // Matched by tag, since tag_for may have returned the tag of an older record. It is done before
  // the export, so a failed export does not lose the knowledge that the content is whole.
  auto completed = [blobs, tag = *tag] {
    auto locked = blobs->lock();
    for (auto& item : locked.items())
      if (item.tag == tag) {
        item.complete = true;
        item.used = now_secs();
      }
    locked.save();
  };
  co_await blocking(std::move(completed));

  // The folder is made only now, so a fetch that finds no source leaves no empty folder behind.
  auto folder = [base, dest = record.dest] { return make_destination_folder(base, dest); };
  auto made = co_await blocking(std::move(folder));
  if (!made)
    co_return std::unexpected(made.error());
  auto exported = co_await blobs->store()
                      .blobs_export_path(hash, ovra_blobs::ExportMode::TryReference, record.dest)
                      .finish();
  if (!exported)
    co_return fail(exported.error().text());

  auto settle = [blobs, hash, dest = record.dest]() -> Result<> {
    // A received file is never executable.
    struct stat st {};
    if (::stat(dest.c_str(), &st) == 0 && (st.st_mode & 0111) != 0)
      (void)::chmod(dest.c_str(), st.st_mode & 07666);
    // The record may say "done" only once the file and its name are on the disk.
    UniqueFd exported_fd(::open(dest.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    // O_NOFOLLOW makes the open fail when the destination's last component is a symbolic link.
    if (exported_fd.get() < 0 || ::fsync(exported_fd.get()) != 0)
      return std::unexpected(Error::from_errno("writing " + dest.string(), errno));
    if (auto synced = sync_folder(dest.parent_path()); !synced)
      return synced;
    // The partial files go even when recording fails, because the finished file is on the disk by
    // then; the recording error is still returned.
    auto recorded = record_exported(*blobs, hash, dest);
    remove_partial_files(dest);
    return recorded;
  };
  auto settled = co_await blocking(std::move(settle));
  if (!settled)
    co_return std::unexpected(settled.error());
  // A file name on disk may hold bytes that are not valid UTF-8, and this one ends up in a
  // notification text.
  co_return unicode::to_well_formed(record.dest.filename().string());
}

async::Task<> blob_download(engine::Member member, FamilyStatePtr family, TaskContextPtr context,
                            p2p::EndpointPtr endpoint) {
  // Takes the member out of busy_members on every way out, early returns included. The entry is
  // not made here, so whoever starts this task has to add it first.
  struct Busy {
    FamilyState& family;
    std::string node;
    ~Busy() {
      std::lock_guard lock(family.busy_mu);
      family.busy_members.erase(node);
    }
  } busy{*family, member.node};

  if (!family->blobs())
    co_return;
  std::vector<p2p::ConnectionPtr> connected;
  {
    // online_mu is taken before connections_mu; other code that needs both must keep this order.
    // The pointers are copied so that the questions below run without either lock.
    std::lock_guard online(family->online_mu);
    std::lock_guard connections(family->connections_mu);
    for (const auto& [node, connection] : family->connections) {
      auto it = family->online.find(node);
      if (it != family->online.end() && it->second && !connection->is_closed())
        connected.push_back(connection);
    }
  }
  if (connected.empty())
    co_return;
  // Only the ids are kept, because records can change or vanish during the awaits; each is read
  // again by copy_download, and a missing one is skipped.
  std::vector<std::uint64_t> ids;
  {
    std::lock_guard lock(family->downloads_mu);
    for (const auto& item : family->downloads)
      if (item.node == member.node && item.state == DownloadState::kWaiting)
        ids.push_back(item.id);
  }
  auto downloads = context->downloads_dir();
  if (!downloads)
    co_return;
  const fs::path base = download_base(*downloads);
  auto data_dir = family->data_dir;
  for (auto id : ids) {
    auto record = copy_download(*family, id);
    if (!record)
      continue;
    const std::string key = record->share + "/" + record->path;
    std::vector<engine::GuestBlob> answers;
    // The members are asked one after the other. One that fails or stalls simply adds no answer
    // and does not stop the file.
    for (const auto& connection : connected) {
      auto asked =
          engine::guest_get_blob(connection, member.node, key, record->size, record->mtime_ns);
      auto answer = co_await within_stall_limit(*family->clock, family->options.stall_limit,
                                                *connection, std::move(asked));
      if (answer)
        answers.push_back(std::move(*answer));
    }
    auto blob = agreed_blob(answers, record->size);
    // Without agreement the record is left untouched and still waiting.
    if (!blob)
      continue;
    auto read = [data_dir] {
      auto registry = engine::load_registry(data_dir);
      auto own = machine_id(data_dir);
      return std::pair(registry ? std::move(*registry) : engine::default_registry(),
                       own ? *own : std::string());
    };
    auto [registry, me] = co_await blocking(std::move(read));
    // The groups come from another member's answer, so they are cut down to those that this
    // machine's own registry confirms for both sides before tag_for stores them.
    blob->groups = shared_groups(registry, me, member.node, blob->groups);

    // The members were asked while the record still waited: a cancel meanwhile removed it, and
    // then nothing may be fetched or written for it.
    auto running = [family, id] { return start_waiting_download(*family, id); };
    if (!co_await blocking(std::move(running)))
      continue;
    // With false the owner is left out of the sources, so only other members that are online are
    // tried.
    auto fetched = co_await fetch_from_members(*blob, *record, base, family, endpoint, false);
    if (fetched) {
      auto done = [family, id] { mark_queue_item(*family, id, QueueChange::done()); };
      co_await blocking(std::move(done));
      context->notify(current_lang().notify_received(*fetched, member.name));
      continue;
    }
    auto after = [family, id, error = fetched.error().text()] {
      // The cancel request is looked at before the error: a cancel that came in while some other
      // failure ended the fetch still discards the download instead of putting it back in the
      // queue.
      if (take_cancel_request(*family, id))
        discard_download(*family, id);
      else
        mark_queue_item(*family, id, QueueChange::waiting(error));
    };
    co_await blocking(std::move(after));
  }
}

}  // namespace ombrik::desktop::family
