/*
 * Ties content in a blob store to an index of records that says why it is kept and who may have
 * it. Opening loads the index and prunes it; hashing a file imports it, tags it and adds a record;
 * the event task asks the index before each get is admitted, then hands the transfer to a task
 * that reports it. The list and its damage flag are shared under one mutex, which is not
 * recursive: no method here holds it across a co_await or while calling another method that takes
 * it. A tag is set before its record is added, and a record goes before its tag does.
 */
#include "engine/blobs.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>

#include "engine/fs.hpp"
#include "engine/identity.hpp"
#include "engine/registry_file.hpp"
#include "engine/registry_ops.hpp"
#include "engine/session.hpp"
#include "ovra-blobs/store/fs/store.hpp"
#include "platform/async/race.hpp"
#include "platform/async/time.hpp"
#include "platform/base/fd_io.hpp"
#include "platform/base/log.hpp"
#include "platform/base/state_file.hpp"
#include "platform/base/time.hpp"

namespace ombrik::engine {

namespace fs = std::filesystem;
namespace events = ovra_blobs::provider::events;
using ovra_blobs::Hash;

namespace {

// The threads of the program's blob store: as many workers and file threads as the program's
// own runtime has.
constexpr std::size_t kBlobStoreWorkers = 2;
constexpr std::size_t kBlobStoreBlockingThreads = 8;

std::shared_ptr<spdlog::logger> blobs_log() {
  return log::logger(kBlobsLogTarget);
}

// Reads the whole file; nothing when it does not exist, the errno of a failure otherwise.
std::expected<std::optional<std::string>, int> read_index_file(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    // A missing file is the one open failure that counts as success: the inner optional is empty,
    // and open_blobs_with then starts from an empty list without moving anything aside.
    if (errno == ENOENT)
      return std::optional<std::string>();
    return std::unexpected(errno);
  }
  auto bytes = read_to_end(fd.get());
  if (!bytes)
    return std::unexpected(bytes.error());
  // An existing file of zero length gives an empty string, not an empty optional, so it goes to
  // the JSON reader instead of passing for a missing index.
  return std::optional<std::string>(std::string(bytes->begin(), bytes->end()));
}

// Moves an index that cannot be read to kBlobIndexBadFile beside it (replacing an older one);
// true when the file is out of the way (moved, or gone already).
bool move_index_aside(const fs::path& path) {
  const fs::path bad = path.parent_path() / kBlobIndexBadFile;
  // The rename swaps the name in one step, so the damaged text is at one path or the other
  // throughout. ENOENT counts as done because nothing is left at `path` that a save could
  // overwrite.
  if (::rename(path.c_str(), bad.c_str()) != 0 && errno != ENOENT) {
    blobs_log()->error("liste des blobs : {}",
                       Error::from_errno("cannot move " + path.string() + " aside", errno).text());
    return false;
  }
  (void)sync_folder(path.parent_path());
  return true;
}

std::uint64_t version_mtime(const struct ::stat& st) {
  return mtime_ns(st);
}

// Copies the fields out, so the answer stays valid after mu_ is released and the record is changed
// or erased.
BlobAnswer answer_of(const blobs::Item& item) {
  return BlobAnswer{item.hash, item.size, item.groups};
}

}  // namespace

// Takes the list as given, without reading the disk or pruning; open_blobs_with does both around
// this call. `index_damaged` must be true while an unread index may still lie at index_path(), or
// the first save would replace it.
Blobs::Blobs(ovra_blobs::Store store, fs::path data_dir, std::vector<blobs::Item> items,
             bool index_damaged)
    : store_(std::move(store)),
      data_dir_(std::move(data_dir)),
      items_(std::move(items)),
      index_damaged_(index_damaged) {}

fs::path Blobs::index_path() const {
  return data_dir_ / kBlobsFolder / kBlobIndexFile;
}

// Writes the whole list each time. Failures are logged and not returned: the list in memory stays
// in use, and a later save tries again with everything in it.
void Blobs::save_locked() {
  const fs::path path = index_path();
  // The move aside is retried at each save until it succeeds. Until then the method returns early,
  // so changes live in memory only and the unread file stays untouched.
  if (index_damaged_) {
    if (!move_index_aside(path))
      return;
    index_damaged_ = false;
  }
  auto text = write_blob_index_json(items_);
  if (!text) {
    blobs_log()->warn("liste des blobs : {}", text.error().text());
    return;
  }
  if (auto saved = save_state_file(path, kBlobIndexTempFile, *text); !saved)
    blobs_log()->warn("liste des blobs : {}", saved.error().text());
}

// Works in two stages: the list is cut and saved on the blocking pool under mu_, then the tags are
// deleted with the lock released. The job captures `this`, so the caller must keep the object
// alive until the task ends.
async::Task<void> Blobs::prune(std::uint64_t now, std::string_view log_target) {
  auto work = [this, now] {
    std::lock_guard lock(mu_);
    auto dropped = prune_blob_items(items_, now);
    // Saved before any tag is deleted, so a stop in between leaves a tag without a record rather
    // than a saved record whose content the collector may take.
    save_locked();
    return dropped;
  };
  auto dropped = co_await async::spawn_blocking(std::move(work));
  if (!dropped)
    co_return;
  for (const auto& tag : *dropped) {
    // One failed deletion does not stop the others. Its record has already left the list, so a
    // later prune does not name this tag again.
    auto deleted = co_await store_.tags_delete(ovra_blobs::Tag(tag));
    if (!deleted)
      log::logger(log_target)->warn("étiquette {} : {}", tag, deleted.error().text());
  }
}

async::Task<void> Blobs::record_item(blobs::Item item, std::string_view log_target) {
  {
    // Erasing and appending share one lock, so no other thread sees the list with the tag missing
    // or doubled. The block must close before prune, which locks mu_ again on another thread.
    std::lock_guard lock(mu_);
    std::erase_if(items_, [&](const blobs::Item& i) { return i.tag == item.tag; });
    items_.push_back(std::move(item));
  }
  co_await prune(now_secs(), log_target);
}

std::optional<BlobAnswer> Blobs::find_own_blob(std::string_view path,
                                               const proto::Version& version) {
  std::optional<BlobAnswer> found;
  {
    std::lock_guard lock(mu_);
    for (const auto& item : items_) {
      // An empty owner marks an own file. The cheap comparisons come first, so the file system is
      // examined only for records whose path and version match.
      if (item.owner.empty() && item.path == path && item.version == version &&
          blob_item_is_current(item)) {
        found = answer_of(item);
        break;
      }
    }
  }
  // Outside the block above because touch_blob takes mu_ itself; calling it with the lock held
  // would deadlock.
  if (found)
    touch_blob(found->hash);
  return found;
}

// Checks the member's rights as well as the key, and unlike find_own_blob it leaves `used` as it
// was.
std::optional<BlobAnswer> Blobs::find_kept_blob(std::string_view owner, std::string_view path,
                                                const proto::Version& version,
                                                std::string_view member) {
  // Read before mu_ is taken, so loading the registry does not hold up other users of the index.
  auto registry = load_registry(data_dir_);
  if (!registry)
    return std::nullopt;
  std::lock_guard lock(mu_);
  for (const auto& item : items_) {
    if (item.owner == owner && item.path == path && item.version == version &&
        blob_item_is_current(item) && blob_item_visible_to(*registry, item, member))
      return answer_of(item);
  }
  return std::nullopt;
}

bool Blobs::may_serve_blob(const Hash& hash, std::string_view member) {
  auto registry = load_registry(data_dir_);
  if (!registry)
    return false;
  bool allowed = false;
  {
    std::lock_guard lock(mu_);
    // Several records can carry the same hash, and one that passes both tests is enough. With the
    // same content in shares A and B, a member who sees only B is still served, through B's
    // record.
    allowed = std::any_of(items_.begin(), items_.end(), [&](const blobs::Item& item) {
      return item.hash == hash && blob_item_is_current(item) &&
             blob_item_visible_to(*registry, item, member);
    });
  }
  if (allowed)
    touch_blob(hash);
  return allowed;
}

// Marks every record of the hash, including those the caller did not match, and rewrites the index
// file even when none matches. The order of the list is unchanged until the next prune sorts it.
void Blobs::touch_blob(const Hash& hash) {
  std::lock_guard lock(mu_);
  const std::uint64_t now = now_secs();
  for (auto& item : items_) {
    if (item.hash == hash)
      item.used = now;
  }
  save_locked();
}

// Returns a copy, since the view into `item.path` could dangle once the lock is released. For
// example "s1/photos/a.jpg" gives "photos/a.jpg".
std::string Blobs::blob_relative_path(const Hash& hash) {
  std::lock_guard lock(mu_);
  for (const auto& item : items_) {
    if (item.hash == hash)
      return std::string(blob_path_in_share(item.path));
  }
  return {};
}

async::Task<BlobsPtr> open_blobs_with(ovra_blobs::Store store, fs::path data_dir) {
  const fs::path path = data_dir / kBlobsFolder / kBlobIndexFile;
  // Runs on the blocking pool because it reads and may rename files. `items` starts as an empty
  // list, which is what a missing file leaves in place; a read error and a parse error both end in
  // the move aside.
  auto read = [path]() -> std::pair<std::vector<blobs::Item>, bool> {
    auto content = read_index_file(path);
    Result<std::vector<blobs::Item>> items = std::vector<blobs::Item>{};
    if (!content)
      items = std::unexpected(Error::from_errno("cannot read " + path.string(), content.error()));
    else if (*content)
      items = read_blob_index_json(**content);
    if (items)
      return {std::move(*items), false};
    // Kept apart before anything is saved: its records, and the tags they name, are not lost.
    const bool moved = move_index_aside(path);
    blobs_log()->warn("{} illisible, mis de côté sous « {} » : {}", kBlobIndexFile,
                      kBlobIndexBadFile, log_escape(items.error().text()));
    return {{}, !moved};
  };
  auto loaded = co_await async::spawn_blocking(std::move(read));
  // If the job itself failed, nothing is known about the file, so it is treated as damaged: the
  // first save moves whatever is there aside instead of replacing it.
  auto [items, damaged] =
      loaded ? std::move(*loaded) : std::pair<std::vector<blobs::Item>, bool>{{}, true};
  auto blobs =
      std::make_shared<Blobs>(std::move(store), std::move(data_dir), std::move(items), damaged);
  co_await blobs->prune(now_secs(), kFamilyLogTarget);
  co_return blobs;
}

async::Task<Result<BlobsPtr>> open_blobs(fs::path data_dir,
                                         std::optional<ovra_blobs::CollectorOptions> collector) {
  const fs::path folder = data_dir / kBlobsFolder;
  std::error_code error;
  // The error_code form reports a failure instead of throwing, and a folder that already exists is
  // not an error.
  fs::create_directories(folder, error);
  if (error)
    co_return fail("cannot create " + folder.string(), Error(error.message()));
  auto options = ovra_blobs::options_new(folder);
  options.collector = std::move(collector);
  // The program's store serves one computer's family group: a few threads do, where one per
  // processor would sit idle in the program all day.
  options.worker_threads = kBlobStoreWorkers;
  options.blocking_threads = kBlobStoreBlockingThreads;
  auto store = co_await ovra_blobs::load_store(folder / "blobs.db", std::move(options));
  if (!store)
    co_return fail("cannot open the blob store", Error(store.error().text()));
  co_return co_await open_blobs_with(std::move(*store), std::move(data_dir));
}

async::Task<Result<BlobAnswer>> hash_file(BlobsPtr blobs, FileToHash file, std::string key,
                                          proto::Version version, std::vector<std::string> groups,
                                          bool copy) {
  const std::string tag = random_token();
  const int fd = file.fd.get();
  // The import takes ownership of the descriptor it is given, so it gets a duplicate. The original
  // stays open in `file` for the fstat below, which then examines the same open file even if the
  // path has been renamed or replaced.
  auto own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0)
    co_return std::unexpected(Error::from_errno("cannot hash " + key, errno));
  const auto mode = copy ? ovra_blobs::ImportMode::Copy : ovra_blobs::ImportMode::TryReference;
  auto import = blobs->store().blobs_import_file(file.path, UniqueFd(own), mode);
  auto imported = co_await import.finish();
  if (!imported)
    co_return fail(imported.error().text());
  // Keeps the content from the collector until the tag is set.
  std::optional<ovra_blobs::TempTag> protection(std::move(*imported));
  const Hash hash = protection->hash();

  // The version of the file that was read, after the import: a file that changed meanwhile
  // may have given other bytes than those of the version asked for.
  struct ::stat st {};
  if (::fstat(fd, &st) != 0)
    co_return std::unexpected(Error::from_errno("cannot read the metadata of " + key, errno));
  const proto::Version seen{static_cast<std::uint64_t>(st.st_size), version_mtime(st)};
  // If the file was opened at 100 bytes and has 120 after the import, the versions differ and no
  // tag is set. Leaving here drops `protection`, so this call no longer holds the content.
  if (seen != file.opened)
    co_return fail(std::string(kFileChanged));

  auto tagged =
      co_await blobs->store().tags_set(ovra_blobs::Tag(tag), ovra_blobs::HashAndFormat::raw(hash));
  if (!tagged)
    co_return fail(tagged.error().text());
  protection.reset();  // the tag protects the content from now on

  // `owner` stays empty, which is what marks the record as an own file for find_own_blob.
  blobs::Item item;
  item.tag = tag;
  item.hash = hash;
  item.size = seen.size;
  // A copied import names no file, so later edits to the original do not make its record stale. A
  // referenced one is current only while the file at this path still matches `seen`.
  if (!copy)
    item.file = file.path;
  item.seen = seen;
  item.path = key;
  // Kept apart from `seen`: lookups compare this value with the version asked for, while `seen` is
  // compared with the file on disk.
  item.version = version;
  item.groups = groups;
  item.complete = true;
  item.used = now_secs();
  blobs_log()->info("empreinte de « {} » calculée", log_escape(key));
  co_await blobs->record_item(std::move(item));
  co_return BlobAnswer{hash, seen.size, std::move(groups)};
}

// With the node in families A and C, a share whose groups are {C} gives {C}, and one with no
// groups gives {A, C}. An empty result means no family brings the share to the node.
std::vector<std::string> blob_groups(const Registry& registry, std::string_view node,
                                     const Share& share) {
  std::vector<std::string> out;
  for (const auto& family : registry.families) {
    if (!family_has_member(family, node))
      continue;
    if (!share.groups.empty() &&
        std::find(share.groups.begin(), share.groups.end(), family.code) == share.groups.end())
      continue;
    out.push_back(family.code);
  }
  return out;
}

// Must agree with blob_events_task, which answers connections and gets and nothing else. Another
// intercepted kind would need its own branch there.
events::EventMask blobs_event_mask() {
  return {events::ConnectEventMode::Intercept, events::RequestEventMode::InterceptLog,
          events::RequestEventMode::Disabled,  events::RequestEventMode::Disabled,
          events::ObserveEventMode::Disabled,  events::ThrottleEventMode::None};
}

ovra_blobs::provider::BlobsProtocol blobs_protocol(BlobsPtr blobs, ActivityPtr activity,
                                                   async::Executor executor,
                                                   ovra_blobs::provider::ProviderOptions options) {
  auto [sender, receiver] = events::provider_events_channel(32, blobs_event_mask());
  // Copied out before `blobs` is moved into the event task on the next statement; afterwards the
  // pointer here is empty.
  auto store = blobs->store();
  async::spawn(executor,
               blob_events_task(std::move(receiver), std::move(blobs), std::move(activity)));
  return ovra_blobs::provider::blobs_protocol_new(std::move(store), std::move(sender), options);
}

async::Task<void> blob_events_task(async::Receiver<events::ProviderMessage> events_rx,
                                   BlobsPtr blobs, ActivityPtr activity) {
  // Admitted connections: their node id text and member name.
  std::unordered_map<std::uint64_t, std::pair<std::string, std::string>> connections;
  auto executor = co_await boost::asio::this_coro::executor;
  const auto refuse = events::EventAnswer(std::unexpect, events::EventRefusal::Permission);
  while (auto message = co_await events_rx.recv()) {
    if (auto* query = std::get_if<events::ConnectedQuery>(&*message)) {
      const std::string node = query->info.node_id ? query->info.node_id->to_string() : "";
      // The registry is loaded anew for each connection, so a changed membership counts from the
      // next one without a restart. An unreadable registry gives no name, which is refused like a
      // stranger.
      auto lookup = [data_dir = blobs->data_dir(), node]() -> std::optional<std::string> {
        auto registry = load_registry(data_dir);
        if (!registry)
          return std::nullopt;
        const Member* member = find_member(*registry, node);
        return member ? std::optional(member->name) : std::nullopt;
      };
      auto name = co_await async::spawn_blocking(std::move(lookup));
      if (!name || !*name) {
        (void)query->answer.send(refuse);
        continue;
      }
      connections.insert_or_assign(query->info.connection_id, std::pair(node, std::move(**name)));
      (void)query->answer.send(events::EventAnswer{});
    } else if (auto* closed = std::get_if<events::DisconnectedNotice>(&*message)) {
      connections.erase(closed->connection_id);
    } else if (auto* get = std::get_if<events::GetQuery>(&*message)) {
      auto it = connections.find(get->info.connection_id);
      const auto* request = std::get_if<ovra_blobs::GetRequest>(&get->info.request);
      // Refuses a get on a connection that was not admitted, a request of another type, and one
      // that is not for a single blob, since the index check below covers just one hash.
      if (it == connections.end() || request == nullptr || !request->ranges.is_blob()) {
        (void)get->answer.send(refuse);
        continue;
      }
      auto check = [blobs, hash = request->hash, node = it->second.first] {
        return blobs->may_serve_blob(hash, node);
      };
      // `it` and `request` stay valid across this wait: only this loop changes the map, and it
      // takes no further message until the answer is back.
      auto allowed = co_await async::spawn_blocking(std::move(check));
      if (!allowed || !*allowed) {
        (void)get->answer.send(refuse);
        continue;
      }
      if (!get->answer.send(events::EventAnswer{}))
        continue;
      std::string path = blobs->blob_relative_path(request->hash);
      // Spawned rather than awaited, so a long transfer does not delay the answers to other
      // connections.
      async::spawn(executor, blob_transfer_task(it->second.second, std::move(path), activity,
                                                std::move(get->updates)));
    }
    // Any other message is dropped, and with it any answer it waits for.
  }
}

async::Task<void> blob_transfer_task(std::string member, std::string path, ActivityPtr activity,
                                     events::UpdateReceiver updates) {
  Peer peer;
  peer.invite = std::move(member);
  peer.family = true;
  PeerGuard guard = add_peer(activity, std::move(peer));
  std::optional<TransferGuard> transfer;
  std::uint64_t size = 0;
  std::uint64_t last = 0;
  while (auto update = co_await updates.recv()) {
    if (auto* started = std::get_if<events::TransferUpdate::Started>(&update->value)) {
      size = started->size;
      last = 0;
      // Ends the previous entry first. The argument of emplace is evaluated before the old value
      // is destroyed, so without this the new transfer would begin while the old one was still
      // shown.
      transfer.reset();
      transfer.emplace(begin_transfer(activity, guard.id(), path, size));
    } else if (auto* progress = std::get_if<events::TransferUpdate::Progress>(&update->value)) {
      const std::uint64_t end = progress->end_offset;
      // Offsets are absolute, so only the advance is added: ends of 100, 100 and 250 add 100, 0
      // and 150. The comparison also keeps the unsigned subtraction from wrapping if an offset
      // goes back.
      add_peer_bytes(*activity, guard.id(), end > last ? end - last : 0);
      last = std::max(last, end);
    } else if (std::holds_alternative<events::TransferUpdate::Completed>(update->value)) {
      record_sent(*activity, guard.id(), path, size);
      break;
    } else {
      // Any other update ends the display without record_sent, as does a closed channel, so only a
      // completed transfer is recorded as sent.
      break;
    }
  }
  transfer.reset();
}

async::Task<void> Provider::accept(p2p::ConnectionPtr connection) {
  co_await protocol_.accept(std::move(connection));
}

std::string Provider::debug() const {
  return "Provider(" + protocol_.debug() + ")";
}

async::Task<Result<p2p::ConnectionPtr>> connect_blobs_peer(p2p::EndpointPtr endpoint,
                                                           p2p::NodeAddr addr,
                                                           std::chrono::milliseconds timeout) {
  // The winner is numbered by argument order, so 0 is the connection attempt. Its result is passed
  // on as it is, which lets the endpoint's own failure reach the caller instead of the timeout
  // text.
  auto raced =
      co_await async::race(endpoint->connect(addr, ovra_blobs::kBlobsAlpn), async::sleep(timeout));
  // A connection attempt that the timer cancelled may still end with a value of its own.
  if (raced.winner == 0 && raced.first)
    co_return std::move(*raced.first);
  co_return fail(std::string(kBlobsConnectTimedOut));
}

}  // namespace ombrik::engine
