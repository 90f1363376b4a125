// The family client against another member in one process, over the in-memory network (members
// reached by node id alone): the engine's real family handler on one side, the client's member
// connection, sync, download worker and chat delivery on the other; and a scripted member for
// the faults a real one does not make on demand.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "desktop/family/blob_fetch.hpp"
#include "desktop/family/chat_delivery.hpp"
#include "desktop/family/commands.hpp"
#include "desktop/family/download_worker.hpp"
#include "desktop/family/member_connection.hpp"
#include "desktop/family/member_sync.hpp"
#include "desktop/family/queue.hpp"
#include "desktop/i18n/lang.hpp"
#include "engine/blobs.hpp"
#include "engine/chat.hpp"
#include "engine/host.hpp"
#include "engine/registry_file.hpp"
#include "engine/tests/runtime.hpp"
#include "engine/tests/temp_dir.hpp"
#include "platform/async/race.hpp"
#include "platform/async/time.hpp"
#include "platform/base/tests/log_capture.hpp"
#include "platform/base/tests/sync_shim.hpp"
#include "platform/p2p/memory.hpp"
#include "platform/p2p/router.hpp"
#include "proto/frame.hpp"

namespace ombrik::desktop::family {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using engine::testing::pattern_bytes;
using engine::testing::read_file;
using engine::testing::run;
using engine::testing::runtime;
using engine::testing::TempDir;
using engine::testing::write_file;
using proto::Request;
using proto::Response;

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until)
      return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

engine::Member registry_member(std::string name, std::string node) {
  return engine::Member{std::move(name), std::move(node), {}, {}, 0, false};
}

// One computer of the test: its data folder, key and in-memory endpoint.
struct Computer {
  fs::path data;
  std::string node;
  p2p::EndpointPtr endpoint;
};

class Members : public ::testing::Test {
 protected:
  void SetUp() override {
    network_ = p2p::MemoryNetwork::create(runtime().executor());
    host_ = computer("host");
    me_ = computer("me");
    photos_ = dir_ / "Photos";
    write_file(photos_ / "a.txt", "alpha");
    write_file(photos_ / "sub" / "big.bin", pattern_bytes(5 * 1024 * 1024 + 3, 4));
    write_file(photos_ / "empty.txt", "");
    auto host_registry = engine::default_registry();
    host_registry.shares = {engine::Share{"photos", "Photos", photos_, 1, true, {}}};
    host_registry.families = {
        engine::Family{"Home",
                       "G1",
                       true,
                       {registry_member("Host", host_.node), registry_member("Me", me_.node)}}};
    ASSERT_TRUE(engine::save_registry(host_.data, host_registry).has_value());
    auto my_registry = engine::default_registry();
    my_registry.families = {
        engine::Family{"Home",
                       "G1",
                       false,
                       {registry_member("Host", host_.node), registry_member("Me", me_.node)}},
        // A group the host has left: its messages no longer go to it.
        engine::Family{"Old", "G0", false, {registry_member("Me", me_.node)}}};
    ASSERT_TRUE(engine::save_registry(me_.data, my_registry).has_value());
    host_chat_ = engine::load_chat_messages(host_.data / engine::kChatFile);

    engine::HostOptions options;
    options.refresh_period = 20ms;
    options.family.index_max_age = -1s;  // every request builds the index anew
    auto chat = host_chat_;
    if (with_blobs_) {
      host_blobs_ = open_store(host_.data);
      my_blobs_ = open_store(me_.data);
    }
    auto router = engine::start_host(
        host_.endpoint, host_.data, std::make_shared<engine::Activity>(), nullptr,
        [chat](const std::string& sender, const Request::Chat& message) {
          engine::chat_receive(*chat, sender, message);
          return true;
        },
        host_blobs_, options);
    ASSERT_TRUE(router.has_value()) << router.error().text();
    router_ = *router;

    downloads_ = dir_ / "Downloads";
    context_ = std::make_shared<const TaskContext>(TaskContext{
        .notify =
            [this](std::string text) {
              std::lock_guard lock(notes_mu_);
              notes_.push_back(std::move(text));
            },
        .downloads_dir = [this]() -> Result<fs::path> { return downloads_; },
    });
    FamilyConfig config;
    config.options.connect_limit = 5s;
    state_ = load_family_state(me_.data, config);
    if (my_blobs_)
      state_->set_blobs(my_blobs_);
  }

  void TearDown() override {
    if (router_)
      run(router_->shutdown());
    for (auto* c : {&host_, &me_})
      if (c->endpoint)
        c->endpoint->close();
    // Nothing of a blob store may run once the test is over.
    state_.reset();
    router_.reset();
    for (auto* blobs : {&host_blobs_, &my_blobs_}) {
      if (!*blobs)
        continue;
      auto closed = (*blobs)->store().closed();
      blobs->reset();
      auto ended = run(async::timeout_at(async::Clock::now() + 60s, closed->wait_async()));
      EXPECT_TRUE(ended.has_value()) << "a blob store did not end";
    }
  }

  static engine::BlobsPtr open_store(const fs::path& data) {
    auto blobs = run(engine::open_blobs(data));
    EXPECT_TRUE(blobs.has_value()) << blobs.error().text();
    return blobs ? *blobs : nullptr;
  }

  Computer computer(const std::string& name) {
    Computer c;
    c.data = dir_ / name;
    fs::create_directories(c.data);
    auto key = engine::load_host_key(c.data);
    EXPECT_TRUE(key.has_value());
    c.node = key->node_id_text();
    auto bound = network_->bind(p2p::SecretKey(key->secret()));
    EXPECT_TRUE(bound.has_value());
    c.endpoint = *bound;
    return c;
  }

  engine::Member host_member() const { return registry_member("Host", host_.node); }

  // The shares the host lists to this computer now.
  std::vector<proto::ShareInfo> host_shares() {
    auto c = run(connect_member(state_, me_.endpoint, host_member()));
    if (!c)
      return {};
    auto shares = run(engine::guest_list_shares(*c));
    return shares ? *shares : std::vector<proto::ShareInfo>{};
  }

  void sync() { run(member_sync_task(host_member(), state_, context_, me_.endpoint)); }

  // Waits until no worker runs for the host.
  void settle() {
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(state_->busy_mu);
      return state_->busy_members.empty();
    }));
  }

  Item record(std::uint64_t id) { return *copy_download(*state_, id); }
  fs::path base() const { return downloads_ / "Ombrik Share"; }
  std::vector<std::string> notes() {
    std::lock_guard lock(notes_mu_);
    return notes_;
  }

  // Changes the host's registry and waits until it serves it.
  void change_host(const std::function<void(engine::Registry&)>& change,
                   const std::function<bool()>& served) {
    ASSERT_TRUE(engine::update_registry(host_.data, [&](engine::Registry& r) -> Result<> {
                  change(r);
                  return {};
                }).has_value());
    ASSERT_TRUE(eventually(served));
  }

  bool with_blobs_ = false;
  engine::BlobsPtr host_blobs_, my_blobs_;
  TempDir dir_;
  std::shared_ptr<p2p::MemoryNetwork> network_;
  Computer host_, me_;
  fs::path photos_, downloads_;
  std::shared_ptr<engine::ChatStore> host_chat_;
  std::shared_ptr<p2p::Router> router_;
  TaskContextPtr context_;
  std::mutex notes_mu_;
  std::vector<std::string> notes_;
  FamilyStatePtr state_;
};

TEST_F(Members, ConnectionsAreProvedReusedAndRenewed) {
  auto first = run(connect_member(state_, me_.endpoint, host_member()));
  ASSERT_TRUE(first.has_value()) << first.error().text();
  auto again = run(connect_member(state_, me_.endpoint, host_member()));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*first, *again);
  (*first)->close(0, "gone");
  auto renewed = run(connect_member(state_, me_.endpoint, host_member()));
  ASSERT_TRUE(renewed.has_value());
  EXPECT_NE(*renewed, *first);
  EXPECT_EQ(state_->connections.at(host_.node), *renewed);

  auto bad = run(connect_member(state_, me_.endpoint, registry_member("Bad", "../x")));
  EXPECT_EQ(bad.error().message(), "invalid member identity");
  const auto absent = p2p::SecretKey::generate().public_key().to_string();
  auto off = run(connect_member(state_, me_.endpoint, registry_member("Off", absent)));
  ASSERT_FALSE(off.has_value());
  EXPECT_EQ(off.error().message(), "computer unreachable (is it switched on and connected?)");
  EXPECT_EQ(state_->connections.size(), 1u);
}

TEST_F(Members, ListingStepStoresForgetsAndWaitsItsTurn) {
  sync();
  EXPECT_EQ(state_->online.at(host_.node), true);
  ASSERT_TRUE(state_->listings.contains({host_.node, "photos"}));
  const Cached first = state_->listings.at({host_.node, "photos"});
  EXPECT_EQ(first.name, "Photos");
  EXPECT_TRUE(first.index.complete);
  auto cached = deserialize_cached(read_file(*family_cache_path(me_.data, host_.node, "photos")));
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(*cached, first);

  // Within the listing interval the member is not asked again.
  write_file(photos_ / "new.txt", "new");
  sync();
  EXPECT_EQ(state_->listings.at({host_.node, "photos"}).index, first.index);
  // After a refresh request it is, and the changed index replaces the old one.
  request_family_refresh(*state_);
  sync();
  auto second = state_->listings.at({host_.node, "photos"});
  EXPECT_NE(second.index.hash, first.index.hash);
  // An unchanged index keeps its entries and gets a new time and name.
  change_host([](engine::Registry& r) { r.shares[0].name = "Pictures"; },
              [&] {
                auto shares = host_shares();
                return !shares.empty() && shares.front().name == "Pictures";
              });
  request_family_refresh(*state_);
  sync();
  EXPECT_EQ(state_->listings.at({host_.node, "photos"}).name, "Pictures");
  EXPECT_EQ(state_->listings.at({host_.node, "photos"}).index, second.index);

  // A share the member stops offering goes, with its file; a hostile share id is passed over.
  change_host(
      [&](engine::Registry& r) {
        r.shares = {engine::Share{"../../registry", "Evil", photos_, 1, true, {}}};
      },
      [&] {
        auto shares = host_shares();
        return shares.size() == 1 && shares.front().id == "../../registry";
      });
  request_family_refresh(*state_);
  sync();
  EXPECT_TRUE(state_->listings.empty());
  EXPECT_FALSE(fs::exists(*family_cache_path(me_.data, host_.node, "photos")));
  EXPECT_TRUE(engine::load_registry(me_.data).has_value());
  EXPECT_FALSE(fs::exists(me_.data / "registry"));
}

// A member may offer as many shares as one Shares answer holds: the listing step takes a
// bounded number of them, and a bounded cache in all; the rest is refused with a warning.
TEST_F(Members, ListingsTakenAreBoundedPerMemberAndInAll) {
  for (const char* name : {"Docs", "Music"})
    write_file(dir_ / name / "a.txt", "alpha");
  change_host(
      [&](engine::Registry& r) {
        r.shares.push_back(engine::Share{"docs", "Docs", dir_ / "Docs", 2, true, {}});
        r.shares.push_back(engine::Share{"music", "Music", dir_ / "Music", 3, true, {}});
      },
      [&] { return host_shares().size() == 3; });
  std::vector<std::string> order;
  for (const auto& info : host_shares())
    order.push_back(info.id);
  sync();
  ASSERT_EQ(state_->listings.size(), 3u);
  const auto first_bytes = fs::file_size(*family_cache_path(me_.data, host_.node, order[0]));

  struct Case {
    const char* name;
    std::size_t shares_per_member;
    std::uint64_t cache_limit;
    std::vector<std::string> kept;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {"more shares than one member may give",
       2,
       std::uint64_t{1} << 30,
       {order[0], order[1]},
       {"Host : 1 partages de plus que les 2 acceptés, laissés de côté"}},
      {"a cache that would pass its limit",
       256,
       first_bytes,
       {order[0]},
       {"Host : partage « " + order[1] + " » laissé de côté, le cache des listes dépasserait",
        "Host : partage « " + order[2] + " » laissé de côté, le cache des listes dépasserait"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FamilyConfig config;
    config.options.connect_limit = 5s;
    config.options.shares_per_member = c.shares_per_member;
    config.options.listing_cache_limit = c.cache_limit;
    // Every listing of the last full step is held at first, in memory and in the cache, except
    // where the cache's limit is the point: there it starts empty.
    if (c.cache_limit < (std::uint64_t{1} << 30))
      fs::remove_all(me_.data / kCacheFolder);
    state_ = load_family_state(me_.data, config);
    EXPECT_EQ(state_->listings.size(), fs::exists(me_.data / kCacheFolder) ? 3u : 0u);
    ombrik::testing::LogCapture log("ombrik_desktop::family", "warn");
    sync();
    std::vector<std::string> kept;
    for (const auto& [key, cached] : state_->listings)
      kept.push_back(key.second);
    std::vector<std::string> want = c.kept;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(kept, want);
    std::uint64_t on_disk = 0;
    for (const auto& id : order) {
      const auto path = *family_cache_path(me_.data, host_.node, id);
      const bool taken = std::find(want.begin(), want.end(), id) != want.end();
      EXPECT_EQ(fs::exists(path), taken) << id;
      if (taken)
        on_disk += fs::file_size(path);
    }
    EXPECT_LE(on_disk, c.cache_limit);
    EXPECT_EQ(state_->listing_bytes_total, on_disk);
    for (const auto& warning : c.warnings)
      EXPECT_EQ(log.count(spdlog::level::warn, warning), 1u) << warning << "\n" << log.joined();
    // A later step that finds the member within the limits takes every share again.
    fs::remove_all(me_.data / kCacheFolder);
    state_ = load_family_state(me_.data, {});
    sync();
    ASSERT_EQ(state_->listings.size(), 3u);
  }
}

TEST_F(Members, DirectReadsResumeReplaceAndFollowChanges) {
  sync();
  ASSERT_EQ(cmd_family_download(*state_, downloads_, host_.node, "photos", ""), 3u);
  // In listing order: a.txt, empty.txt, sub/big.bin.
  const auto big = record(3);
  ASSERT_EQ(big.path, "sub/big.bin");
  // A partial file from an earlier run: its bytes are kept, the rest is asked for.
  fs::create_directories(big.dest.parent_path());
  const std::string original = read_file(photos_ / "sub" / "big.bin");
  write_file(partial_download_path(big.dest), std::string(1000, 'X'));
  write_file(partial_record_path(big.dest), partial_record_text(big));
  // One longer than the file is dropped.
  const auto small = record(1);
  write_file(partial_download_path(small.dest), "alpha and more");
  // A file at the destination is replaced.
  write_file(record(2).dest, "old");

  sync();
  settle();
  for (std::uint64_t id : {1, 2, 3})
    EXPECT_EQ(record(id).state, DownloadState::kDone) << id << " " << record(id).error;
  EXPECT_EQ(read_file(small.dest), "alpha");
  EXPECT_EQ(read_file(big.dest), std::string(1000, 'X') + original.substr(1000));
  EXPECT_EQ(read_file(record(2).dest), "");
  EXPECT_FALSE(fs::exists(partial_download_path(big.dest)));
  EXPECT_FALSE(fs::exists(partial_record_path(big.dest)));
  struct stat st {};
  ASSERT_EQ(::stat(big.dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0111, 0u);
  EXPECT_EQ(notes().size(), 3u);
  EXPECT_EQ(notes().front(), "“a.txt” received from Host");

  // A file changed on the owner's computer since it was queued is received whole, as it is now.
  write_file(photos_ / "a.txt", "alpha, changed");
  EXPECT_EQ(cmd_family_download(*state_, downloads_, host_.node, "photos", "a.txt"), 1u);
  sync();
  settle();
  auto changed = record(4);
  EXPECT_EQ(changed.state, DownloadState::kDone) << changed.error;
  EXPECT_TRUE(changed.changed);
  EXPECT_EQ(changed.size, 14u);
  EXPECT_EQ(read_file(changed.dest), "alpha, changed");
}

TEST_F(Members, APartialFileResumesOnlyTheFileAndVersionItWasWrittenFor) {
  sync();
  // What a partial file left by an earlier record may say of itself.
  using Side = std::function<std::optional<std::string>(Item)>;
  struct Case {
    const char* name;
    std::string partial;
    Side side;
    std::string received;
  };
  const std::vector<Case> cases = {
      {"nothing: written by no record known", "XXXXX", [](Item) { return std::nullopt; }, "alpha"},
      {"another version of the file", "XX",
       [](Item i) {
         i.mtime_ns += 1;
         return partial_record_text(i);
       },
       "alpha"},
      {"another file", "XXXXX",
       [](Item i) {
         i.path = "empty.txt";
         return partial_record_text(i);
       },
       "alpha"},
      {"another member", "XX",
       [](Item i) {
         i.node = std::string(64, 'c');
         return partial_record_text(i);
       },
       "alpha"},
      {"damaged", "XX", [](Item i) { return partial_record_text(i).substr(0, 20); }, "alpha"},
      {"this file and version", "AL", [](Item i) { return partial_record_text(i); }, "ALpha"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto queued = cmd_family_download(*state_, downloads_, host_.node, "photos", "a.txt");
    ASSERT_EQ(queued, 1u);
    const Item wanted = record(state_->next_id.load() - 1);
    fs::create_directories(wanted.dest.parent_path());
    fs::remove(partial_record_path(wanted.dest));
    write_file(partial_download_path(wanted.dest), c.partial);
    if (auto side = c.side(wanted))
      write_file(partial_record_path(wanted.dest), *side);
    sync();
    settle();
    const Item done = record(wanted.id);
    EXPECT_EQ(done.state, DownloadState::kDone) << done.error;
    EXPECT_EQ(read_file(wanted.dest), c.received);
    EXPECT_FALSE(fs::exists(partial_download_path(wanted.dest)));
    EXPECT_FALSE(fs::exists(partial_record_path(wanted.dest)));
  }
}

TEST_F(Members, AReceivedFileIsOnTheDiskBeforeItsRecordSaysDone) {
  sync();
  ASSERT_EQ(cmd_family_download(*state_, downloads_, host_.node, "photos", ""), 3u);
  ombrik::testing::SyncRecorder syncs;
  sync();
  settle();
  const auto all = syncs.synced();
  const fs::path queue = fs::canonical(me_.data) / "family-queue.tmp";
  for (std::uint64_t id : {1, 2, 3}) {
    const Item done = record(id);
    SCOPED_TRACE(done.path);
    ASSERT_EQ(done.state, DownloadState::kDone) << done.error;
    const fs::path folder = fs::canonical(done.dest.parent_path());
    const fs::path partial = folder / (done.dest.filename().string() + ".ombrik-part");
    // After the partial file's last sync come the rename into place and the queue save that
    // marks the record done: the folder is synced in between.
    auto written = std::find(all.rbegin(), all.rend(), partial);
    ASSERT_NE(written, all.rend());
    auto saved = std::find(written.base(), all.end(), queue);
    ASSERT_NE(saved, all.end());
    EXPECT_NE(std::find(written.base(), saved, folder), saved);
  }
}

TEST_F(Members, CancelledAndRefusedRecords) {
  sync();
  ASSERT_EQ(cmd_family_download(*state_, downloads_, host_.node, "photos", "sub"), 1u);
  ASSERT_EQ(cmd_family_download(*state_, downloads_, host_.node, "photos", "a.txt"), 1u);
  // A cancel asked for before the first read discards the record and its partial file.
  write_file(partial_download_path(record(1).dest), "x");
  {
    std::lock_guard lock(state_->cancel_mu);
    state_->cancel_requests.insert(1);
  }
  // A destination outside the download folder is refused.
  {
    std::lock_guard lock(state_->downloads_mu);
    state_->downloads[1].dest = dir_ / "outside.txt";
  }
  sync();
  settle();
  EXPECT_FALSE(copy_download(*state_, 1).has_value());
  EXPECT_FALSE(fs::exists(partial_download_path(base() / "Host" / "Photos" / "sub" / "big.bin")));
  EXPECT_EQ(record(2).state, DownloadState::kFailed);
  EXPECT_TRUE(record(2).error.starts_with("destination outside the download folder"))
      << record(2).error;
  EXPECT_FALSE(fs::exists(dir_ / "outside.txt"));
  EXPECT_TRUE(state_->cancel_requests.empty());
}

// Both computers keep a blob store: the host answers GetBlob and serves the content by hash.
class BlobMembers : public Members {
 protected:
  void SetUp() override {
    with_blobs_ = true;
    Members::SetUp();
  }

  // This computer's kept record of the host's file `key`, if any.
  std::optional<engine::blobs::Item> kept(const std::string& key) {
    auto locked = my_blobs_->lock();
    for (const auto& item : locked.items())
      if (item.owner == host_.node && item.path == key)
        return item;
    return std::nullopt;
  }
};

TEST_F(BlobMembers, ContentComesByHashAndIsKeptForTheGroup) {
  sync();
  ASSERT_EQ(cmd_family_download(*state_, downloads_, host_.node, "photos", "sub"), 1u);
  const auto big = record(1);
  // A partial file of an earlier direct read goes once the content is in place.
  fs::create_directories(big.dest.parent_path());
  write_file(partial_download_path(big.dest), "stale");
  ombrik::testing::SyncRecorder syncs;
  sync();
  settle();
  const auto done = record(1);
  ASSERT_EQ(done.state, DownloadState::kDone) << done.error;
  // The exported file and its folder are synced before the queue save that says done.
  {
    const auto all = syncs.synced();
    const fs::path dest = fs::canonical(big.dest);
    auto file = std::find(all.begin(), all.end(), dest);
    ASSERT_NE(file, all.end());
    auto folder = std::find(file, all.end(), dest.parent_path());
    ASSERT_NE(folder, all.end());
    EXPECT_NE(std::find(folder, all.end(), fs::canonical(me_.data) / "family-queue.tmp"),
              all.end());
  }
  EXPECT_EQ(done.done, done.size);
  EXPECT_TRUE(read_file(big.dest) == read_file(photos_ / "sub" / "big.bin"));
  EXPECT_FALSE(fs::exists(partial_download_path(big.dest)));
  struct stat st {};
  ASSERT_EQ(::stat(big.dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0111, 0u);
  EXPECT_EQ(notes(), std::vector<std::string>{"“big.bin” received from Host"});

  // The copy is kept for the group: complete, naming the received file as it is now.
  auto item = kept("photos/sub/big.bin");
  ASSERT_TRUE(item.has_value());
  EXPECT_TRUE(item->complete);
  EXPECT_EQ(item->size, done.size);
  EXPECT_EQ(item->file, std::optional<fs::path>(big.dest));
  EXPECT_EQ(item->seen.size, done.size);
  EXPECT_EQ(item->groups, std::vector<std::string>{"G1"});
  EXPECT_TRUE(engine::blob_item_is_current(*item));

  // A cancel asked for while the fetch runs discards the record before anything is written.
  ASSERT_EQ(cmd_family_download(*state_, downloads_, host_.node, "photos", "a.txt"), 1u);
  const auto small = record(2);
  {
    std::lock_guard lock(state_->cancel_mu);
    state_->cancel_requests.insert(2);
  }
  sync();
  settle();
  EXPECT_FALSE(copy_download(*state_, 2).has_value());
  EXPECT_FALSE(fs::exists(small.dest));
  EXPECT_EQ(notes().size(), 1u);
}

TEST_F(BlobMembers, AFetchWithoutSourcesEndsWithWhatIsLocal) {
  Item wanted;
  wanted.id = 7;
  wanted.node = host_.node;
  wanted.member = "Host";
  wanted.share = "photos";
  wanted.path = "x.bin";
  wanted.size = 5;
  wanted.dest = base() / "Host" / "Photos" / "x.bin";
  auto blob_of = [](const ovra_blobs::Hash& hash) {
    engine::GuestBlob blob;
    std::copy(hash.bytes().begin(), hash.bytes().end(), blob.hash.begin());
    blob.size = 5;
    blob.groups = {"G1"};
    return blob;
  };

  // Nobody can be asked (the owner is no source, nobody else is online) and nothing is local:
  // the record stays kept, incomplete, so that a later fetch goes on from it.
  auto missing = run(fetch_from_members(blob_of(ovra_blobs::Hash::of("other")), wanted, base(),
                                        state_, me_.endpoint, false));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "no member could send the file: no source");
  auto item = kept("photos/x.bin");
  ASSERT_TRUE(item.has_value());
  EXPECT_FALSE(item->complete);
  EXPECT_FALSE(fs::exists(wanted.dest));

  // Content the store already holds needs no member; a destination outside the download
  // folder is refused before anything is written.
  auto imported = run(
      my_blobs_->store().blobs_import_bytes(ovra_blobs::SharedBytes::copy_of("hello")).finish());
  ASSERT_TRUE(imported.has_value()) << imported.error().text();
  const auto hash = imported->hash();
  auto outside = wanted;
  outside.dest = dir_ / "outside.bin";
  auto refused =
      run(fetch_from_members(blob_of(hash), outside, base(), state_, me_.endpoint, false));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().text().starts_with("destination outside the download folder"));
  EXPECT_FALSE(fs::exists(outside.dest));

  auto local = run(fetch_from_members(blob_of(hash), wanted, base(), state_, me_.endpoint, false));
  ASSERT_TRUE(local.has_value()) << local.error().text();
  EXPECT_EQ(*local, "x.bin");
  EXPECT_EQ(read_file(wanted.dest), "hello");
}

TEST_F(Members, ChatGoesOnlyToMembersOfTheMessagesGroup) {
  // A message of a group the host has left, then one of the group it is in.
  ASSERT_EQ(engine::chat_send_message(*state_->chat, "G0", {me_.node, host_.node}, me_.node,
                                      std::nullopt, "old group"),
            engine::ChatSendResult::kStored);
  ASSERT_EQ(engine::chat_send_message(*state_->chat, "G1", {me_.node, host_.node}, me_.node,
                                      std::nullopt, "hello"),
            engine::ChatSendResult::kStored);
  deliver_chat(state_, me_.endpoint);
  ASSERT_TRUE(eventually([&] { return engine::chat_unread_count(*host_chat_) == 1; }));
  auto received = engine::chat_list_messages(*host_chat_, 0);
  ASSERT_EQ(received->msgs.size(), 1u);
  EXPECT_EQ(received->msgs[0].text, "hello");
  EXPECT_EQ(received->msgs[0].from, me_.node);
  // The other message still waits, and holds nothing back: a second message gets through.
  ASSERT_EQ(engine::chat_send_message(*state_->chat, "G1", {me_.node, host_.node}, me_.node,
                                      host_.node, "private"),
            engine::ChatSendResult::kStored);
  // Member sync delivers too; a sync that meets the first delivery still running skips its
  // own, so it is tried again as the supervisor's next cycle would.
  ASSERT_TRUE(eventually([&] {
    sync();
    return engine::chat_unread_count(*host_chat_) == 2;
  }));
  EXPECT_EQ(engine::chat_pending(*state_->chat), std::set<std::string>{host_.node});
  EXPECT_TRUE(state_->chat_errors.empty());
}

// A member that serves what a script says: ListShares, Stat of one file, and a Read that
// answers with a wrong length, stops in the middle and closes the connection, or never answers.
class ScriptedMember final : public p2p::ProtocolHandler {
 public:
  enum class Read { kWrongLength, kLoseConnection, kStall };
  explicit ScriptedMember(Read mode) : mode_(mode) {}
  // GetBlob runs `before` (what happens on this computer while the member is asked), then
  // answers `blob`.
  ScriptedMember(Response::Blob blob, std::function<void()> before)
      : mode_(Read::kStall), blob_(std::move(blob)), before_blob_(std::move(before)) {}
  // ListShares lists one share "s1"; GetIndex and GetBlob are refused with `text`; a Read gets
  // data of a wrong length.
  explicit ScriptedMember(std::string text)
      : mode_(Read::kWrongLength), refusal_(std::move(text)) {}

  async::Task<void> accept(p2p::ConnectionPtr connection) override {
    for (;;) {
      auto stream = co_await connection->accept_bi();
      if (!stream)
        co_return;
      auto request = co_await proto::read_message<Request>(*stream->recv);
      if (!request)
        continue;
      // Answers are named before they are awaited (see the note in platform/async/stream.hpp).
      if (refusal_ && (std::holds_alternative<Request::GetIndex>(request->body) ||
                       std::holds_alternative<Request::GetBlob>(request->body))) {
        Response refused(Response::Error{*refusal_});
        (void)co_await proto::write_message(*stream->send, refused);
      } else if (std::holds_alternative<Request::ListShares>(request->body)) {
        Response shares(Response::Shares{});
        if (refusal_)
          shares = Response(Response::Shares{{proto::ShareInfo{"s1", "S1"}}});
        (void)co_await proto::write_message(*stream->send, shares);
      } else if (std::holds_alternative<Request::Stat>(request->body)) {
        Response entry(Response::Entry{proto::Entry{"f.bin", false, {100, 7}}});
        (void)co_await proto::write_message(*stream->send, entry);
      } else if (std::holds_alternative<Request::Read>(request->body)) {
        if (mode_ == Read::kStall) {
          held_.push_back(std::move(*stream));
          continue;
        }
        Response data(Response::Data{mode_ == Read::kWrongLength ? 50u : 100u});
        (void)co_await proto::write_message(*stream->send, data);
        std::vector<std::uint8_t> half(40, 'h');
        (void)co_await stream->send->write_all(half);
        if (mode_ == Read::kLoseConnection) {
          // A close drops what the stream still carries: the bytes sent are let in first.
          for (auto until = async::Clock::now() + 10s;
               close_when && !close_when() && async::Clock::now() < until;)
            co_await async::sleep(5ms);
          connection->close(0, "lost");
          co_return;
        }
      } else if (std::holds_alternative<Request::GetBlob>(request->body) && blob_) {
        before_blob_();
        Response blob(*blob_);
        (void)co_await proto::write_message(*stream->send, blob);
      } else if (std::holds_alternative<Request::Chat>(request->body)) {
        held_.push_back(std::move(*stream));
        continue;
      }
      (void)co_await stream->send->finish();
    }
  }

  // With kLoseConnection: the connection closes once this answers true (at once without it).
  std::function<bool()> close_when;

 private:
  Read mode_;
  std::optional<Response::Blob> blob_;
  std::function<void()> before_blob_;
  std::optional<std::string> refusal_;
  std::vector<p2p::BiStream> held_;
};

class Scripted : public Members {
 protected:
  // Swaps the host for a scripted member on the same node id.
  void script(ScriptedMember::Read mode) { script(std::make_shared<ScriptedMember>(mode)); }
  // With `blobs` serving the blob transfer protocol too.
  void script(std::shared_ptr<ScriptedMember> member,
              std::shared_ptr<p2p::ProtocolHandler> blobs = nullptr) {
    run(router_->shutdown());
    router_.reset();
    auto key = engine::load_host_key(host_.data);
    host_.endpoint = *network_->bind(p2p::SecretKey(key->secret()));
    auto builder = p2p::Router::builder(host_.endpoint);
    builder.accept(std::string(engine::kFamilyAlpn), std::move(member));
    if (blobs)
      builder.accept(std::string(engine::kBlobsAlpn), std::move(blobs));
    router_ = builder.spawn();
  }
  void queue_one() {
    state_->listings[{host_.node, "s1"}] =
        Cached{"S1", 1, Index{{}, {proto::Entry{"f.bin", false, {100, 7}}}, true}};
    ASSERT_EQ(cmd_family_download(*state_, downloads_, host_.node, "s1", ""), 1u);
  }
  TransferResult<std::string> transfer() {
    auto connection = run(connect_member(state_, me_.endpoint, host_member()));
    EXPECT_TRUE(connection.has_value());
    return run(transfer_record(state_, record(1), base(), *connection, me_.endpoint));
  }
};

TEST_F(Scripted, DataOfAnotherLengthFailsTheRecord) {
  script(ScriptedMember::Read::kWrongLength);
  queue_one();
  state_->listings.clear();
  sync();
  settle();
  EXPECT_EQ(record(1).state, DownloadState::kFailed);
  EXPECT_EQ(record(1).error, "unexpected data length (50 bytes announced, 100 asked for)");
}

TEST_F(Scripted, ALostConnectionPutsTheRecordBackAndKeepsThePartialFile) {
  auto member = std::make_shared<ScriptedMember>(ScriptedMember::Read::kLoseConnection);
  member->close_when = [this] { return record(1).done == 40; };
  script(member);
  queue_one();
  state_->listings.clear();
  sync();
  settle();
  EXPECT_EQ(record(1).state, DownloadState::kWaiting);
  EXPECT_EQ(record(1).error, "");
  EXPECT_EQ(read_file(partial_download_path(record(1).dest)), std::string(40, 'h'));
  EXPECT_FALSE(state_->connections.contains(host_.node));
}

TEST_F(Scripted, AStalledExchangeTimesOutAndClosesTheConnection) {
  FamilyConfig config;
  config.options.stall_limit = 300ms;
  state_ = load_family_state(me_.data, config);
  script(ScriptedMember::Read::kStall);
  queue_one();
  auto outcome = transfer();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().text(), "timeout");
  EXPECT_TRUE(state_->connections.at(host_.node)->is_closed());

  // The chat delivery gives up the same way, freeing the member for the next delivery.
  ASSERT_EQ(engine::chat_send_message(*state_->chat, "G1", {me_.node, host_.node}, me_.node,
                                      std::nullopt, "hello"),
            engine::ChatSendResult::kStored);
  auto connection = run(connect_member(state_, me_.endpoint, host_member()));
  ASSERT_TRUE(connection.has_value());
  run(exchange_chat(state_, host_member(), *connection));
  EXPECT_EQ(state_->chat_errors.at(host_.node), "timeout");
  EXPECT_TRUE((*connection)->is_closed());
  auto next = run(connect_member(state_, me_.endpoint, host_member()));
  ASSERT_TRUE(next.has_value());
  run(exchange_chat(state_, host_member(), *next));  // not skipped as already running
  EXPECT_TRUE((*next)->is_closed());
}

}  // namespace
}  // namespace ombrik::desktop::family

namespace ombrik::desktop::family {
namespace {

class ScriptedBlobs : public Scripted {
 protected:
  void SetUp() override {
    with_blobs_ = true;
    Scripted::SetUp();
  }
};

// For a member that cannot be reached, the connected members are asked for kept copies while
// the record still waits: a cancel in that time removes it, and nothing may be written for it
// even when the content is already here.
TEST_F(ScriptedBlobs, ACancelWhileTheMembersAreAskedWritesNothing) {
  auto imported = run(
      my_blobs_->store().blobs_import_bytes(ovra_blobs::SharedBytes::copy_of("hello")).finish());
  ASSERT_TRUE(imported.has_value()) << imported.error().text();
  Response::Blob blob;
  std::copy(imported->hash().bytes().begin(), imported->hash().bytes().end(), blob.hash.begin());
  blob.size = 5;
  blob.groups = {"G1"};
  script(std::make_shared<ScriptedMember>(blob, [this] { cmd_family_cancel(*state_, 1); }));

  const auto owner = registry_member("Owner", p2p::SecretKey::generate().public_key().to_string());
  Item wanted;
  wanted.id = 1;
  wanted.node = owner.node;
  wanted.member = owner.name;
  wanted.share = "s1";
  wanted.path = "x.bin";
  wanted.size = 5;
  wanted.dest = base() / "Owner" / "S1" / "x.bin";
  state_->downloads = {wanted};
  state_->next_id = 2;
  ASSERT_TRUE(run(connect_member(state_, me_.endpoint, host_member())).has_value());
  state_->online[host_.node] = true;

  run(blob_download(owner, state_, context_, me_.endpoint));
  EXPECT_TRUE(state_->downloads.empty());
  EXPECT_FALSE(fs::exists(wanted.dest));
  EXPECT_TRUE(notes().empty());
  EXPECT_TRUE(load_family_state(me_.data)->downloads.empty());
}

}  // namespace
}  // namespace ombrik::desktop::family

namespace ombrik::desktop::family {
namespace {

// The owner's side of the blob transfer protocol as a script: at the first request of a
// connection, closes it with `close_code`, or (none) holds it without an answer.
class ScriptedBlobSide final : public p2p::ProtocolHandler {
 public:
  explicit ScriptedBlobSide(std::optional<std::uint64_t> close_code) : close_code_(close_code) {}

  async::Task<void> accept(p2p::ConnectionPtr connection) override {
    std::vector<p2p::BiStream> held;
    for (;;) {
      auto stream = co_await connection->accept_bi();
      if (!stream)
        co_return;
      if (close_code_) {
        connection->close(*close_code_, "scripted");
        co_return;
      }
      held.push_back(std::move(*stream));
    }
  }

 private:
  std::optional<std::uint64_t> close_code_;
};

struct LostBlobCase {
  const char* name;
  std::optional<std::uint64_t> close_code;  // none: the owner never answers
  bool lost;
};

void PrintTo(const LostBlobCase& c, std::ostream* out) {
  *out << c.name;
}

class LostBlobConnections : public ScriptedBlobs,
                            public ::testing::WithParamInterface<LostBlobCase> {};

// The owner answers GetBlob over its family connection, then its blob connection ends under the
// fetch while the family connection still looks open, as when the owner's program died. A loss
// (a close with code 0, a stall) is a lost connection: the record waits again with its error
// left empty, the family connection is closed and dropped, and the supervisor is woken soon for
// the next try. A close with another code is the owner's refusal, which fails the record.
TEST_P(LostBlobConnections, OnlyTheOwnersRefusalFailsTheRecord) {
  const auto& c = GetParam();
  FamilyConfig config;
  config.options.stall_limit = 300ms;
  config.options.lost_retry = 10ms;
  state_ = load_family_state(me_.data, config);
  state_->set_blobs(my_blobs_);
  Response::Blob blob;
  const auto hash = ovra_blobs::Hash::of("content nobody holds");
  std::copy(hash.bytes().begin(), hash.bytes().end(), blob.hash.begin());
  blob.size = 100;
  blob.groups = {"G1"};
  script(std::make_shared<ScriptedMember>(blob, [] {}),
         std::make_shared<ScriptedBlobSide>(c.close_code));
  queue_one();
  state_->listings.clear();
  auto connection = run(connect_member(state_, me_.endpoint, host_member()));
  ASSERT_TRUE(connection.has_value()) << connection.error().text();

  sync();
  settle();
  const auto after = record(1);
  if (c.lost) {
    EXPECT_EQ(after.state, DownloadState::kWaiting);
    EXPECT_EQ(after.error, "");
    EXPECT_TRUE((*connection)->is_closed());
    EXPECT_FALSE(state_->connections.contains(host_.node));
    auto woken = run(async::race(state_->wake.wait(), async::sleep(5s)));
    EXPECT_EQ(woken.winner, 0u) << "no next try";
  } else {
    EXPECT_EQ(after.state, DownloadState::kFailed);
    EXPECT_TRUE(after.error.starts_with("no member could send the file")) << after.error;
    EXPECT_FALSE((*connection)->is_closed());
    EXPECT_TRUE(state_->lost_members.empty());
  }
  EXPECT_EQ(load_family_state(me_.data)->downloads[0].state, after.state);
}

INSTANTIATE_TEST_SUITE_P(Owner, LostBlobConnections,
                         ::testing::Values(LostBlobCase{"ClosedWithCode0", 0, true},
                                           LostBlobCase{"Stalled", std::nullopt, true},
                                           LostBlobCase{"Refused", 7, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A member's refusal text reaches the log lines of the listing step and of the fall-back to the
// direct read escaped, so that it can neither end the line nor forge another.
TEST_F(ScriptedBlobs, RefusalTextsReachTheLogEscaped) {
  const std::string refusal = "no\nFAKE: line\x1b[31m";
  script(std::make_shared<ScriptedMember>(refusal));
  queue_one();
  state_->listings.clear();
  ombrik::testing::LogCapture log("ombrik_desktop::family", "info");
  sync();
  settle();
  struct Case {
    const char* line;
  };
  for (const auto& c : std::vector<Case>{{"index de Host : "}, {"s1/f.bin : lecture directe ("}}) {
    SCOPED_TRACE(c.line);
    auto lines = log.matching(c.line);
    ASSERT_EQ(lines.size(), 1u) << log.joined();
    EXPECT_EQ(lines[0].find('\n'), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find('\x1b'), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(engine::log_escape(refusal)), std::string::npos) << lines[0];
  }
}

}  // namespace
}  // namespace ombrik::desktop::family
