/*
 * Runs the blob service with real stores on disk and real endpoints on the loopback address. One
 * group of tests opens the service over a data folder and looks at the index file and the store's
 * tags; another starts a host with a saved registry and lets a family member ask for a file's hash
 * and then fetch its bytes under that hash. The last tests feed the transfer task by hand and time
 * a connection to a silent port. Asking for the hash comes first in the fetch tests, because it
 * makes the record that admits the later transfer. Each store has to be closed and waited for
 * before its test ends.
 */
#include "engine/blobs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/ip/udp.hpp>
#include <fstream>
#include <random>

#include "engine/fs.hpp"
#include "engine/guest.hpp"
#include "engine/host.hpp"
#include "engine/registry_file.hpp"
#include "engine/tests/host_fixture.hpp"
#include "engine/tests/runtime.hpp"
#include "engine/tests/temp_dir.hpp"
#include "ovra-blobs/api/protocol.hpp"
#include "ovra-blobs/get/remote.hpp"
#include "ovra-blobs/store/fs/store.hpp"
#include "platform/base/leb128.hpp"
#include "platform/base/time.hpp"
#include "platform/p2p/endpoint.hpp"

namespace ombrik::engine {
namespace {

namespace fs = std::filesystem;
namespace events = ovra_blobs::provider::events;
using ovra_blobs::Hash;
using testing::eventually;
using testing::run;
using testing::TempDir;
using namespace std::chrono_literals;

Hash hash_of(std::string_view content) {
  return Hash::of(content);
}

// A failed collect is reported as a test failure and gives an empty list instead of reading a
// result that holds no value.
std::vector<ovra_blobs::TagEntry> tags_of(const ovra_blobs::Store& store) {
  auto listing = run(store.tags_list());
  EXPECT_TRUE(listing.has_value());
  auto all = run(listing->collect());
  EXPECT_TRUE(all.has_value());
  return all ? *all : std::vector<ovra_blobs::TagEntry>{};
}

Member member(std::string name, std::string node) {
  Member m;
  m.name = std::move(name);
  m.node = std::move(node);
  return m;
}

// Drops `store` and waits until the store has ended, its threads done: nothing of it may run
// once the test is over.
void close_store(std::optional<ovra_blobs::Store>& store) {
  if (!store)
    return;
  // The end signal is taken while the store handle still exists, since the next line drops it. The
  // wait is bounded at 60 seconds, so a handle left over elsewhere makes the test fail rather than
  // hang.
  auto closed = store->closed();
  store.reset();
  auto ended = run(async::timeout_at(async::Clock::now() + 60s, closed->wait_async()));
  EXPECT_TRUE(ended.has_value()) << "the store did not end";
}

void close_blobs(BlobsPtr& blobs) {
  if (!blobs)
    return;
  // Keeps a handle to the store before the service is dropped, because close_store needs one to
  // get the end signal from. Another BlobsPtr still alive at this point would keep the store open
  // and make the wait time out.
  std::optional<ovra_blobs::Store> store(blobs->store());
  blobs.reset();
  close_store(store);
}

p2p::EndpointPtr bind_loopback(const p2p::SecretKey& key) {
  p2p::EndpointOptions options;
  // Port 0 lets the system choose a free port, so the endpoints of one test, and tests run side by
  // side, do not collide.
  options.bind_address = {boost::asio::ip::make_address_v4("127.0.0.1"), 0};
  auto endpoint = p2p::bind_endpoint(testing::runtime().executor(), key, options);
  EXPECT_TRUE(endpoint.has_value()) << endpoint.error().text();
  return *endpoint;
}

// ---- The index and its file.

class BlobIndexStore : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(ensure_data_dir(data_).has_value()); }
  // The BlobsPtr copies in the test bodies are locals and gone by now, so they do not hold up the
  // close.
  void TearDown() override { close_blobs(blobs_); }
  // The service over data_/"blobs", kept until the test ends (or the next open()).
  const BlobsPtr& open() {
    // The service opened before must have ended before its folder is opened again. On the first
    // call blobs_ is null and this does nothing.
    close_blobs(blobs_);
    auto blobs = run(open_blobs(data_));
    EXPECT_TRUE(blobs.has_value()) << blobs.error().text();
    blobs_ = blobs ? *blobs : nullptr;
    return blobs_;
  }
  BlobsPtr blobs_;
  fs::path index() const { return data_ / "blobs" / "blobs.json"; }

  TempDir dir_;
  fs::path data_ = dir_ / "data";
};

TEST_F(BlobIndexStore, MissingIndexOpensEmptyAndIsWritten) {
  auto blobs = open();
  ASSERT_TRUE(blobs);
  EXPECT_TRUE(blobs->lock().items().empty());
  EXPECT_EQ(testing::read_file(index()), "[]");
  EXPECT_TRUE(fs::exists(data_ / "blobs" / "blobs.db"));
}

TEST_F(BlobIndexStore, UnreadableIndexIsMovedAsideAndItsTagsKept) {
  std::string kept_tag = "ombrik-00000000000000aa";
  {
    const auto& blobs = open();
    auto imported =
        run(blobs->store().blobs_import_bytes(ovra_blobs::SharedBytes::copy_of("x")).finish());
    ASSERT_TRUE(imported);
    ASSERT_TRUE(run(blobs->store().tags_set(ovra_blobs::Tag(kept_tag),
                                            ovra_blobs::HashAndFormat::raw(imported->hash()))));
  }
  close_blobs(blobs_);  // the store lets its folder go
  // The text breaks off inside the hash array, so it cannot be parsed as a whole even though the
  // tag can still be read in it.
  testing::write_file(index(), "[{\"tag\":\"" + kept_tag + "\",\"hash\":[1,2");
  auto blobs = open();
  ASSERT_TRUE(blobs);
  EXPECT_TRUE(blobs->lock().items().empty());
  EXPECT_EQ(testing::read_file(data_ / "blobs" / "blobs.json.bad"),
            "[{\"tag\":\"" + kept_tag + "\",\"hash\":[1,2");
  EXPECT_EQ(testing::read_file(index()), "[]");
  // No record names the tag any more, yet opening the service with a fresh index has left it in
  // the store.
  auto tags = tags_of(blobs->store());
  ASSERT_EQ(tags.size(), 1u);
  EXPECT_EQ(tags[0].name, ovra_blobs::Tag(kept_tag));
}

TEST_F(BlobIndexStore, PruneDeletesTheTagsOfWhatItDrops) {
  auto blobs = open();
  ASSERT_TRUE(blobs);
  testing::write_file(dir_ / "own.txt", "own file");
  struct ::stat st {};
  // `seen` has to be the file's real version, or the record would not be current and the lookup
  // below would find nothing.
  ASSERT_EQ(::stat((dir_ / "own.txt").c_str(), &st), 0);
  blobs::Item own;
  own.tag = "ombrik-0000000000000001";
  own.hash = hash_of("own file");
  own.size = 8;
  own.file = dir_ / "own.txt";
  own.seen = {8, mtime_ns(st)};
  own.path = "s1/own.txt";
  own.version = own.seen;
  own.complete = true;
  own.used = now_secs();
  // The tag is set by hand so that the prune has one to delete. The blob's bytes are not imported:
  // the index and the tags are all that this test looks at.
  ASSERT_TRUE(run(
      blobs->store().tags_set(ovra_blobs::Tag(own.tag), ovra_blobs::HashAndFormat::raw(own.hash))));
  run(blobs->record_item(own));
  EXPECT_EQ(blobs->find_own_blob("s1/own.txt", own.version), (BlobAnswer{own.hash, 8, {}}));
  EXPECT_EQ(blobs->blob_relative_path(own.hash), "own.txt");

  // The file changes: the record is no longer answered, and the next prune drops it and its tag.
  testing::write_file(dir_ / "own.txt", "own file, longer");
  // The version asked for is still the recorded one; the answer is refused because the file on
  // disk has moved on.
  EXPECT_FALSE(blobs->find_own_blob("s1/own.txt", own.version));
  // A lookup that refuses a stale record deletes nothing: the tag stays until the prune.
  EXPECT_EQ(tags_of(blobs->store()).size(), 1u);
  run(blobs->prune(now_secs()));
  EXPECT_TRUE(blobs->lock().items().empty());
  EXPECT_TRUE(tags_of(blobs->store()).empty());
  EXPECT_EQ(testing::read_file(index()), "[]");
}

// ---- A host with a blob store serving the family and the blob protocol, and a member.

class BlobHost : public ::testing::Test {
 protected:
  // Prepares what start() reads: the host's key, the shared files and the registry. The endpoint
  // is bound with the key loaded from the data folder, so the node id in the registry is the one
  // that members reach. The member is listed in the family "Home", the stranger nowhere.
  void SetUp() override {
    ASSERT_TRUE(ensure_data_dir(data_).has_value());
    auto key = load_host_key(data_);
    ASSERT_TRUE(key.has_value());
    host_node_ = key->node_id_text();
    host_ = bind_loopback(p2p::SecretKey(key->secret()));
    member_ = bind_loopback(p2p::SecretKey::generate());
    stranger_ = bind_loopback(p2p::SecretKey::generate());
    testing::write_file(share_ / "a.txt", "alpha");
    testing::write_file(share_ / "sub" / "b.bin", "bravo");
    Registry r = default_registry();
    // Both shares use the same folder, so a refusal for s2 can only come from its not being
    // offered to families. The path is canonical because the records are later compared with
    // canonical paths.
    r.shares = {Share{"s1", "Docs", fs::canonical(share_), 1, true, {}},
                Share{"s2", "Hidden", fs::canonical(share_), 1, false, {}}};
    r.families = {Family{"Home",
                         "G1",
                         false,
                         {member("Host", host_node_),
                          member("Tester", member_->node_id().to_string()), member("Blank", "")}}};
    ASSERT_TRUE(save_registry(data_, r).has_value());
  }
  // The router was given blobs_ and serves requests on host_, so it is shut down first. The store
  // is closed last, when the handlers and connections that used it are gone; otherwise the wait
  // for its end could run out.
  void TearDown() override {
    if (router_)
      run(router_->shutdown());
    router_.reset();
    host_->close();
    member_->close();
    stranger_->close();
    close_blobs(blobs_);
  }

  // With `with_blobs` false, blobs_ stays null and the host runs without a store. Files that a
  // test wants to be served at a known version are written before the version is read, not
  // necessarily before this call.
  void start(bool with_blobs = true) {
    if (with_blobs) {
      auto blobs = run(open_blobs(data_));
      ASSERT_TRUE(blobs.has_value()) << blobs.error().text();
      blobs_ = *blobs;
    }
    auto router = start_host(host_, data_, activity_, {}, {}, blobs_);
    ASSERT_TRUE(router.has_value()) << router.error().text();
    router_ = *router;
  }

  p2p::ConnectionPtr connect(const p2p::EndpointPtr& from, std::string_view alpn) {
    auto connection = run(from->connect(host_->addr(), alpn));
    EXPECT_TRUE(connection.has_value()) << connection.error().text();
    return connection ? *connection : nullptr;
  }

  // Each call opens a connection of its own on the family protocol. Without an owner it asks for a
  // file of the host's own shares, with one for a copy the host keeps of that owner's file.
  Result<GuestBlob> get_blob(std::optional<std::string> owner, std::string path,
                             proto::Version version) {
    auto connection = connect(member_, kFamilyAlpn);
    return run(guest_get_blob(connection, std::move(owner), std::move(path), version.size,
                              version.mtime_ns));
  }

  proto::Version version_of(const fs::path& path) {
    struct ::stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return {static_cast<std::uint64_t>(st.st_size), mtime_ns(st)};
  }

  TempDir dir_;
  fs::path data_ = dir_ / "host";
  fs::path share_ = dir_ / "Share";
  std::string host_node_;
  p2p::EndpointPtr host_, member_, stranger_;
  ActivityPtr activity_ = std::make_shared<Activity>();
  BlobsPtr blobs_;
  std::shared_ptr<p2p::Router> router_;
};

TEST_F(BlobHost, GetBlobRefusals) {
  const auto a = version_of(share_ / "a.txt");
  struct Case {
    const char* name;
    std::optional<std::string> owner;
    std::string path;
    proto::Version version;
    std::string error;
  };
  // Where a file is named, `a` is its true version, so each case fails for the one reason it
  // names; "another version" is a single nanosecond off. The folder is also asked for with the
  // version of a.txt and still answers "not a file", so the kind of file is judged before the
  // version.
  const Case cases[] = {
      {"kept copy unknown", member_->node_id().to_string(), "s1/a.txt", a, "file not kept here"},
      {"no slash", std::nullopt, "s1", a, "invalid path"},
      {"unknown share", std::nullopt, "s9/a.txt", a, "share not visible to the family"},
      {"share not for families", std::nullopt, "s2/a.txt", a, "share not visible to the family"},
      {"another version",
       std::nullopt,
       "s1/a.txt",
       {a.size, a.mtime_ns + 1},
       "file changed on the owner's computer"},
      {"a folder", std::nullopt, "s1/sub", a, "not a file"},
  };
  start();
  for (const auto& c : cases) {
    auto answer = get_blob(c.owner, c.path, c.version);
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(answer.error().text(), c.error) << c.name;
  }
  // A refused request leaves no record behind.
  EXPECT_TRUE(blobs_->lock().items().empty());
}

TEST_F(BlobHost, GetBlobWithoutAStore) {
  start(false);
  auto answer = get_blob(std::nullopt, "s1/a.txt", version_of(share_ / "a.txt"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(), kNoMultiSource);
}

TEST_F(BlobHost, GetBlobHashesOncePerVersion) {
  start();
  const auto version = version_of(share_ / "a.txt");
  auto first = get_blob(std::nullopt, "s1/a.txt", version);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->hash, hash_of("alpha").bytes());
  EXPECT_EQ(first->size, 5u);
  EXPECT_EQ(first->groups, std::vector<std::string>{"G1"});

  auto second = get_blob(std::nullopt, "s1/a.txt", version);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->hash, first->hash);
  // Copies the records. The lock is a temporary that ends with this statement, so it is not held
  // while record_item and the next request use the index.
  auto items = blobs_->lock().items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].path, "s1/a.txt");
  EXPECT_EQ(items[0].file, fs::canonical(share_) / "a.txt");
  EXPECT_EQ(items[0].seen, version);
  EXPECT_TRUE(items[0].owner.empty());
  auto tags = tags_of(blobs_->store());
  ASSERT_EQ(tags.size(), 1u);
  EXPECT_EQ(tags[0].name, ovra_blobs::Tag(items[0].tag));
  EXPECT_EQ(tags[0].hash, hash_of("alpha"));
  // The record has also reached the index file, not just the list in memory.
  EXPECT_NE(testing::read_file(data_ / "blobs" / "blobs.json").find(items[0].tag),
            std::string::npos);

  // A kept copy is found for a member of its group.
  blobs::Item kept = items[0];
  kept.tag = "ombrik-0000000000000002";
  // This owner is in no family of the registry. The copy is found all the same, since what counts
  // is that the member asking belongs to G1.
  kept.owner = std::string(64, 'c');
  kept.file.reset();
  kept.groups = {"G1"};
  run(blobs_->record_item(kept));
  auto copy = get_blob(kept.owner, "s1/a.txt", kept.version);
  ASSERT_TRUE(copy) << copy.error().text();
  EXPECT_EQ(copy->hash, hash_of("alpha").bytes());
}

// Every spelling of one file that the file layer accepts finds the one record, under the path's
// one spelling: no spelling adds a record that would push others out of the index.
TEST_F(BlobHost, GetBlobKeysOnTheCanonicalPath) {
  start();
  const auto version = version_of(share_ / "sub" / "b.bin");
  // The variants are a "." component in two places, a doubled slash, a backslash as separator and
  // a slash at the end.
  const char* spellings[] = {"s1/sub/b.bin",  "s1/./sub/b.bin", "s1/sub//b.bin",
                             "s1/sub\\b.bin", "s1/sub/./b.bin", "s1/sub/b.bin/"};
  for (const char* path : spellings) {
    auto answer = get_blob(std::nullopt, path, version);
    ASSERT_TRUE(answer) << path << ": " << answer.error().text();
    EXPECT_EQ(answer->hash, hash_of("bravo").bytes()) << path;
  }
  auto items = blobs_->lock().items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].path, "s1/sub/b.bin");
  EXPECT_EQ(items[0].file, fs::canonical(share_) / "sub" / "b.bin");
  EXPECT_EQ(tags_of(blobs_->store()).size(), 1u);

  // A spelling the file layer refuses is refused before any lookup.
  auto outside = get_blob(std::nullopt, "s1/sub/../a.txt", version_of(share_ / "a.txt"));
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().text(), "path outside the share");
}

TEST_F(BlobHost, FileThatChangesWhileItIsHashedMakesNoRecord) {
  start();
  auto opened = locate_share_file(fs::canonical(share_).string(), "a.txt");
  ASSERT_TRUE(opened);
  testing::write_file(share_ / "a.txt", "alpha and more");
  // The version was read when the file was opened, at 5 bytes; by now it has 14. The change thus
  // falls between the open and the hashing, and hash_file must notice it by itself.
  FileToHash file{
      std::move(opened->fd), fs::canonical(share_) / "a.txt", {opened->size, opened->mtime_ns}};
  auto hashed =
      run(hash_file(blobs_, std::move(file), "s1/a.txt", {5, opened->mtime_ns}, {}, false));
  ASSERT_FALSE(hashed);
  EXPECT_EQ(hashed.error().text(), kFileChanged);
  EXPECT_TRUE(blobs_->lock().items().empty());
  // The failure leaves no tag either, so nothing in the store points to the half-changed content.
  EXPECT_TRUE(tags_of(blobs_->store()).empty());
}

TEST_F(BlobHost, LinkSwappedInDuringHashingBringsNoOutsideBytes) {
  start();
  // A file large enough to stay in a file of its own in the store.
  const std::string inside = testing::pattern_bytes(200'000, 1);
  const std::string outside = testing::pattern_bytes(200'000, 2);
  testing::write_file(share_ / "big.bin", inside);
  testing::write_file(dir_ / "secret.bin", outside);
  auto opened = locate_share_file(fs::canonical(share_).string(), "big.bin");
  ASSERT_TRUE(opened);
  // Between the open and the import, the name becomes a link to a file outside the share.
  fs::remove(share_ / "big.bin");
  fs::create_symlink(dir_ / "secret.bin", share_ / "big.bin");
  const proto::Version version{opened->size, opened->mtime_ns};
  // The descriptor still refers to the file that was opened, although its name was removed, while
  // the path now leads outside the share. The hash therefore has to come from the descriptor.
  FileToHash file{std::move(opened->fd), fs::canonical(share_) / "big.bin", version};
  auto hashed = run(hash_file(blobs_, std::move(file), "s1/big.bin", version, {}, false));
  ASSERT_TRUE(hashed) << hashed.error().text();
  EXPECT_EQ(hashed->hash, hash_of(inside));
  EXPECT_NE(hashed->hash, hash_of(outside));

  // What the store serves under that hash, verified as a peer receives it, is the inside bytes
  // or a failure; never the outside ones.
  auto check = [&]() -> async::Task<std::pair<std::size_t, bool>> {
    auto exported =
        blobs_->store().blobs_export_verified(hashed->hash, ovra_blobs::ChunkRanges::all());
    std::size_t matching = 0;
    bool failed = false;
    while (auto item = co_await exported.next_checked()) {
      // A failure is an accepted end: the store may find that it cannot vouch for the bytes. What
      // was delivered before it must still match.
      if (!*item) {
        failed = true;
        break;
      }
      if (auto* leaf = std::get_if<ovra_blobs::VerifiedExportItem::Leaf>(&(*item)->value)) {
        const auto bytes = leaf->data.span();
        // A leaf is compared at its own offset in the inside bytes, so a leaf with the right data
        // in the wrong place also fails.
        const bool same = std::equal(bytes.begin(), bytes.end(), inside.begin() + leaf->offset);
        EXPECT_TRUE(same) << "leaf at " << leaf->offset << " is not the file that was opened";
        matching += same ? bytes.size() : 0;
      }
    }
    co_return std::pair(matching, failed);
  };
  auto [matching, failed] = run(check());
  // Without a failure all 200,000 bytes must have matched; a smaller count would mean that leaves
  // were left out silently.
  EXPECT_TRUE(failed || matching == inside.size());
}

TEST_F(BlobHost, StrangersAreClosedWithPermission) {
  start();
  auto connection = connect(stranger_, kBlobsAlpn);
  ASSERT_TRUE(connection);
  // The handshake succeeds for a stranger; the host then closes the connection with a code and a
  // reason, which is what is awaited here.
  auto reason = run(connection->closed());
  ASSERT_TRUE(reason);
  EXPECT_EQ(reason->code, 1u);
  EXPECT_EQ(reason->reason, "permission");
}

// Writes `request` on a new stream of `connection`; the answer's bytes and reset code.
struct RawAnswer {
  std::vector<std::uint8_t> bytes;
  // Stays empty when the stream ends in order, which is how the callers tell an answer from a
  // refusal.
  std::optional<std::uint64_t> reset_code;
};
// The parameters are taken by value so that the coroutine owns them while it is suspended. Results
// of the writes are ignored, because the host may reset the stream before it has read the whole
// request; the reading side shows the outcome.
async::Task<RawAnswer> ask_raw(p2p::ConnectionPtr connection, std::vector<std::uint8_t> request) {
  RawAnswer out;
  auto stream = co_await connection->open_bi();
  if (!stream)
    co_return out;
  (void)co_await stream->send->write_all(request);
  (void)co_await stream->send->finish();
  std::array<std::uint8_t, 4096> buffer;
  for (;;) {
    auto n = co_await stream->recv->read_some(buffer);
    if (!n) {
      out.reset_code = stream->recv->reset_code();
      break;
    }
    // Zero bytes mean that the sender has finished the stream.
    if (*n == 0)
      break;
    out.bytes.insert(out.bytes.end(), buffer.begin(), buffer.begin() + *n);
  }
  co_return out;
}

TEST_F(BlobHost, MembersGetOnlyTheBlobsTheIndexAllows) {
  start();
  auto known = get_blob(std::nullopt, "s1/a.txt", version_of(share_ / "a.txt"));
  ASSERT_TRUE(known) << known.error().text();
  const Hash hash(known->hash);
  auto connection = connect(member_, kBlobsAlpn);
  const auto blob = ovra_blobs::ChunkRangesSeq::from_single(ovra_blobs::ChunkRanges::all());

  // The push request is framed by hand: the byte 8, then the length of the encoded request without
  // its first byte as a LEB128 number, then those remaining bytes.
  auto push_request = ovra_blobs::encode_blob_get_request(ovra_blobs::PushRequest{hash, blob});
  std::vector<std::uint8_t> framed{8};
  ombrik::leb128::write_u64(framed, push_request.size() - 1);
  framed.insert(framed.end(), push_request.begin() + 1, push_request.end());
  struct Case {
    const char* name;
    std::vector<std::uint8_t> request;
  };
  // The first four cases name the hash that the member may read, so it is the kind of request that
  // is refused. In the last the kind is fine, but nobody has asked for b.bin by path, so the index
  // has no record of its hash.
  const Case refused[] = {
      {"get-many", ovra_blobs::encode_blob_get_request(ovra_blobs::GetManyRequest{{hash}, blob})},
      {"push", framed},
      {"observe", ovra_blobs::encode_blob_get_request(
                      ovra_blobs::TransferObserveRequest{hash, ovra_blobs::ChunkRanges::all()})},
      {"children of a sequence",
       ovra_blobs::encode_blob_get_request(ovra_blobs::GetRequest::all(hash))},
      {"a hash outside the index",
       ovra_blobs::encode_blob_get_request(ovra_blobs::GetRequest::blob(hash_of("bravo")))},
  };
  // The requests share one connection, and so does the allowed one at the end: a refusal resets
  // its own stream with code 1 and leaves the connection usable.
  for (const auto& c : refused) {
    auto answer = run(ask_raw(connection, c.request));
    EXPECT_TRUE(answer.bytes.empty()) << c.name;
    EXPECT_EQ(answer.reset_code, std::optional<std::uint64_t>(1)) << c.name;
  }
  auto malformed = run(ask_raw(connection, {0x05, 0x00}));
  EXPECT_TRUE(malformed.bytes.empty());
  // Code 1 is kept for refusals, so a request that cannot be read must not end with it.
  EXPECT_NE(malformed.reset_code, std::optional<std::uint64_t>(1));

  auto allowed = run(
      ask_raw(connection, ovra_blobs::encode_blob_get_request(ovra_blobs::GetRequest::blob(hash))));
  EXPECT_FALSE(allowed.reset_code);
  // 13 bytes: the 5 of "alpha" and 8 that the protocol adds.
  EXPECT_EQ(allowed.bytes.size(), 8u + 5u);
}

TEST_F(BlobHost, MemberFetchesAFileWithTheEngineAdmission) {
  const std::string big = testing::pattern_bytes(5'000'003, 9);
  // The length is odd, so the file does not divide evenly into blocks of any power of two and its
  // last piece is a partial one.
  testing::write_file(share_ / "big.bin", big);
  start();
  auto known = get_blob(std::nullopt, "s1/big.bin", version_of(share_ / "big.bin"));
  ASSERT_TRUE(known) << known.error().text();

  // The member has a store of its own, apart from the host's, so the bytes exported at the end can
  // only have come over the connection.
  const fs::path member_store = dir_ / "member";
  auto opened =
      run(ovra_blobs::load_store(member_store / "blobs.db", ovra_blobs::options_new(member_store)));
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  std::optional<ovra_blobs::Store> store(std::move(*opened));
  auto connection = run(connect_blobs_peer(member_, host_->addr()));
  ASSERT_TRUE(connection) << connection.error().text();
  const Hash hash(known->hash);
  // Drains the progress stream. The stats come from its Done item; if the stream ends without one
  // the result is empty and the caller's assertion fails. An Error item is recorded as a test
  // failure.
  auto fetch = [&]() -> async::Task<std::optional<ovra_blobs::get::Stats>> {
    auto progress = ovra_blobs::get::remote_progress_stream(
        ovra_blobs::get::remote_get_begin(*store, *connection, hash, known->size));
    std::optional<ovra_blobs::get::Stats> stats;
    while (auto item = co_await progress.next()) {
      if (auto* done = std::get_if<ovra_blobs::get::FetchProgressItem::Done>(&item->value))
        stats = done->stats;
      if (auto* e = std::get_if<ovra_blobs::get::FetchProgressItem::Error>(&item->value))
        ADD_FAILURE() << e->error.text();
    }
    co_return stats;
  };
  auto stats = run(fetch());
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->counters.payload_bytes_read, big.size());
  const fs::path out = dir_ / "received.bin";
  auto exported = run(store->blobs_export_path(hash, ovra_blobs::ExportMode::Copy, out).finish());
  ASSERT_TRUE(exported) << exported.error().text();
  EXPECT_EQ(testing::read_file(out), big);

  // The host's feed shows one file sent to the member, its bytes counted.
  ASSERT_TRUE(eventually([&] { return activity_->files.load() == 1; }, 5000ms));
  EXPECT_EQ(activity_->bytes.load(), big.size());
  auto recent = recent_sent(*activity_);
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0].path, "big.bin");
  EXPECT_EQ(recent[0].size, big.size());
  // For a family peer the feed's `invite` holds the member's name.
  EXPECT_EQ(recent[0].invite, "Tester");
  EXPECT_TRUE(recent[0].family);
  connection->reset();
  // The fixture knows nothing of this store, so TearDown would not close it.
  close_store(store);
}

// ---- The activity of one admitted transfer.

TEST(BlobTransferActivity, UpdatesCountFromTheStart) {
  using U = events::TransferUpdate;
  struct Case {
    const char* name;
    std::vector<U> updates;
    std::uint64_t bytes;
    std::uint64_t files;
  };
  // Progress gives the position within the current blob, not an increment: 400 and then 1000 add
  // 400 + 600 = 1000. A new Started begins again at zero, so the last case adds 100 + 30 = 130. A
  // file is counted only on Completed, which makes that case one file although two blobs were
  // started.
  const Case cases[] = {
      {"completed",
       {U{U::Started{0, {}, 1000}}, U{U::Progress{400}}, U{U::Progress{1000}}, U{U::Completed{}}},
       1000,
       1},
      {"aborted after some progress",
       {U{U::Started{0, {}, 1000}}, U{U::Progress{400}}, U{U::Aborted{}}},
       400,
       0},
      {"channel closed without an end", {U{U::Started{0, {}, 50}}, U{U::Progress{50}}}, 50, 0},
      {"a second blob counts again from its start",
       {U{U::Started{0, {}, 100}}, U{U::Progress{100}}, U{U::Started{1, {}, 30}},
        U{U::Progress{30}}, U{U::Completed{}}},
       130,
       1},
  };
  for (const auto& c : cases) {
    auto activity = std::make_shared<Activity>();
    // No task is receiving yet, so the channel must have room for all updates of a case; otherwise
    // try_send would fail.
    auto [tx, rx] = async::channel<U>(64);
    for (const auto& u : c.updates)
      ASSERT_TRUE(tx.try_send(u));
    { auto drop = std::move(tx); }
    // The sender was destroyed just above, so the task finds the channel closed once it has read
    // the updates. With the sender alive, the case without an end would wait forever.
    run(blob_transfer_task("Tester", "docs/a.txt", activity, std::move(rx)));
    EXPECT_EQ(activity->bytes.load(), c.bytes) << c.name;
    EXPECT_EQ(activity->files.load(), c.files) << c.name;
    EXPECT_TRUE(activity_snapshot(*activity).empty()) << c.name;
  }
}

TEST(BlobTransferActivity, ThePeerShowsWhileTheTransferRuns) {
  using U = events::TransferUpdate;
  auto activity = std::make_shared<Activity>();
  auto [tx, rx] = async::channel<U>(64);
  // The task runs in the background while the test keeps the sender, so the feed can be looked at
  // in the middle of the transfer.
  testing::runtime().spawn(blob_transfer_task("Tester", "docs/a.txt", activity, std::move(rx)));
  ASSERT_TRUE(tx.try_send(U{U::Started{0, {}, 1000}}));
  ASSERT_TRUE(eventually([&] {
    auto peers = activity_snapshot(*activity);
    return peers.size() == 1 && peers[0].reading == std::vector<std::string>{"docs/a.txt"};
  }));
  auto peers = activity_snapshot(*activity);
  EXPECT_EQ(peers[0].invite, "Tester");
  EXPECT_TRUE(peers[0].family);
  // The sender is still open here, so it is the Completed update that makes the peer leave, not
  // the closing of the channel.
  ASSERT_TRUE(tx.try_send(U{U::Completed{}}));
  ASSERT_TRUE(eventually([&] { return activity_snapshot(*activity).empty(); }));
  EXPECT_EQ(recent_sent(*activity).size(), 1u);
}

TEST(BlobConnect, SilentPeerTimesOut) {
  // A UDP port that takes the handshake's packets and never answers.
  boost::asio::io_context io;
  // The socket is bound so that the port exists, but nothing ever reads from it; without it the
  // system could report the port as unreachable, which would be a different failure.
  boost::asio::ip::udp::socket silent(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
  auto endpoint = bind_loopback(p2p::SecretKey::generate());
  p2p::NodeAddr addr{p2p::SecretKey::generate().public_key(), {}, {silent.local_endpoint()}};
  const auto start = std::chrono::steady_clock::now();
  auto connection = run(connect_blobs_peer(endpoint, addr, 300ms));
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error().text(), kBlobsConnectTimedOut);
  // Far above the 300 ms given, to allow for a slow machine, yet low enough to show that the
  // caller's limit is what ended the attempt.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  endpoint->close();
}

}  // namespace
}  // namespace ombrik::engine
