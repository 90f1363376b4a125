// The family client's local rules, in one process: the files it loads and writes, the queue's
// changes, the commands that run on the UI thread, and the apply and forget steps of the
// directory client, with hostile ids from outside.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <thread>

#include "desktop/family/blob_fetch.hpp"
#include "desktop/family/commands.hpp"
#include "desktop/family/directory_client.hpp"
#include "desktop/family/queue.hpp"
#include "desktop/family/state.hpp"
#include "desktop/i18n/lang.hpp"
#include "engine/registry_file.hpp"
#include "engine/tests/temp_dir.hpp"
#include "platform/base/tests/log_capture.hpp"

namespace ombrik::desktop::family {
namespace {

namespace fs = std::filesystem;
using engine::testing::read_file;
using engine::testing::TempDir;
using engine::testing::write_file;

// Builds a node id of full length from one character. The letters a to d give ids that pass the
// checks, while 'B' gives one that is refused for its upper case.
std::string node_of(char c) {
  return std::string(64, c);
}

// Builds a complete listing from pairs of path and "is a folder". Folders get size 0 and files
// size 5, and each entry has the time 3'000'000'000, which the list command must show as 3.
Cached listing(std::string name, std::vector<std::pair<std::string, bool>> entries) {
  Cached c;
  c.name = std::move(name);
  c.at = 100;
  c.index.complete = true;
  c.index.hash[0] = 7;
  for (auto& [path, dir] : entries)
    c.index.entries.push_back(Entry{path, dir, {dir ? 0u : 5u, 3'000'000'000}});
  return c;
}

std::vector<std::string> names(const std::vector<FileRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows)
    out.push_back(r.path);
  return out;
}

// The mask drops the file type and keeps the permission bits, so the result compares with a plain
// 0600. The struct starts zeroed, so a missing file comes out as 0 and fails such a check.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

class Local : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = dir_ / "data";
    fs::create_directories(data_);
    // Comes after the folder is made, since machine_id is given that folder. Tests use the id as
    // the member that stands for this computer.
    me_ = *machine_id(data_);
  }
  // Loads from the files at each call, so a second call in a test acts as a restart: what was not
  // written to disk is not there.
  FamilyStatePtr state() { return load_family_state(data_); }
  void save_registry(const engine::Registry& r) {
    ASSERT_TRUE(engine::save_registry(data_, r).has_value());
  }
  engine::Registry registry() { return *engine::load_registry(data_); }
  // A record whose destination lies in this test's own folder: tests run as parallel processes,
  // and one test's partial file must never be another's.
  Item item(std::uint64_t id, DownloadState state, std::string node = node_of('b'),
            std::string path = "a.txt") const {
    Item i;
    i.id = id;
    i.node = std::move(node);
    i.member = "Bob";
    i.share = "s1";
    i.path = std::move(path);
    i.size = 10;
    // The destination follows the path alone. Records with the default path share one file
    // whatever their id, and a test can build the same item again to find the paths of a record
    // that is already gone.
    i.dest = dir_ / "dest" / i.path;
    i.state = state;
    return i;
  }

  TempDir dir_;
  fs::path data_;
  std::string me_;
};

// Loading keeps the order of the records, turns a running one back into a waiting one, since its
// task did not outlive the process, and sets the next id one above the highest.
TEST_F(Local, QueueLoadRules) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    std::vector<DownloadState> states;
    std::uint64_t next_id;
  };
  // The ids are out of order on purpose: the highest, 7, is neither first nor last, so the
  // expected next id of 8 comes from a true maximum. White space after the list is allowed, but
  // any other text voids the whole file, which then loads like a missing one with next id 1.
  const std::string four = serialize_download_queue(
      std::vector<Item>{item(3, DownloadState::kWaiting), item(7, DownloadState::kRunning),
                        item(2, DownloadState::kDone), item(5, DownloadState::kFailed)});
  const std::vector<Case> cases = {
      {"four states",
       four,
       {DownloadState::kWaiting, DownloadState::kWaiting, DownloadState::kDone,
        DownloadState::kFailed},
       8},
      {"white space after",
       four + " \t\r\n",
       {DownloadState::kWaiting, DownloadState::kWaiting, DownloadState::kDone,
        DownloadState::kFailed},
       8},
      {"text after", four + " x", {}, 1},
      {"empty list", "[]", {}, 1},
      {"empty file", "", {}, 1},
      {"no file", std::nullopt, {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the file of the case before, without which "no file" would load the empty file left
    // by its neighbour.
    fs::remove(data_ / kQueueFile);
    if (c.content)
      write_file(data_ / kQueueFile, *c.content);
    auto s = state();
    std::vector<DownloadState> states;
    for (const auto& i : s->downloads)
      states.push_back(i.state);
    EXPECT_EQ(states, c.states);
    EXPECT_EQ(s->next_id.load(), c.next_id);
  }
}

TEST_F(Local, GroupFileForms) {
  // The second group has no code because the older form, a single object, carries none. Loading it
  // must give an empty code and leave the two optional fields of the invite unset.
  const Stored a{"k1", "FAM-ONE", {}};
  const Stored b{"k2", "", {PendingInvite{"Eve", 9, std::nullopt, std::nullopt}}};
  struct Case {
    const char* name;
    std::string content;
    std::vector<Stored> groups;
  };
  const std::vector<Case> cases = {
      {"list", serialize_stored_list(std::vector<Stored>{a, b}), {a, b}},
      {"older single object", R"({"key":"k2","invites":[{"name":"Eve","expires":9}]})", {b}},
      {"empty list", "[]", {}},
      {"not JSON", "family", {}},
      {"text after", serialize_stored_list(std::vector<Stored>{a}) + "]", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(data_ / kFamilyFile, c.content);
    EXPECT_EQ(load_family_file(data_), c.groups);
  }
}

// The file holds group keys, so no one but its owner may read it. The check for the temporary name
// shows that a save leaves no second copy of the keys behind.
TEST_F(Local, GroupFileIsPrivateAndAnEmptyListRemovesIt) {
  ASSERT_TRUE(save_family_file(data_, {Stored{"secret-key", "FAM", {}}}).has_value());
  EXPECT_EQ(mode_of(data_ / kFamilyFile), 0600u);
  EXPECT_FALSE(fs::exists(data_ / "family.tmp"));
  EXPECT_EQ(load_family_file(data_).size(), 1u);
  // An empty list takes the file away and is not written as "[]". The download queue does the
  // opposite: it stays on disk as "[]" when its last record goes.
  ASSERT_TRUE(save_family_file(data_, {}).has_value());
  EXPECT_FALSE(fs::exists(data_ / kFamilyFile));
  EXPECT_TRUE(load_family_file(data_).empty());
}

TEST_F(Local, CacheWalkTakesCheckedNamesOnly) {
  // Apart from the damaged file, each file written here holds a good listing, so it is the name or
  // the place alone that keeps it out: the ending .tmp, a share id with a space and an exclamation
  // mark, a folder that is no node id.
  const fs::path member = data_ / kCacheFolder / node_of('b');
  write_file(member / "a.json", serialize_cached(listing("A", {{"x.txt", false}})));
  write_file(member / "a.tmp", serialize_cached(listing("A", {{"x.txt", false}})));
  write_file(member / "b.json", "{\"name\":");  // damaged: passed over
  write_file(member / "bad id!.json", serialize_cached(listing("Bad", {})));
  write_file(data_ / kCacheFolder / "not-a-node" / "c.json", serialize_cached(listing("C", {})));
  // A member folder that leads elsewhere through a link is not read.
  write_file(dir_ / "elsewhere" / "d.json", serialize_cached(listing("D", {})));
  // The link's own name is a good node id and the listing behind it is sound, so the only reason
  // left to skip it is that it is a link.
  fs::create_directory_symlink(dir_ / "elsewhere", data_ / kCacheFolder / node_of('c'));

  auto s = state();
  std::vector<ListingKey> keys;
  for (const auto& [key, cached] : s->listings)
    keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<ListingKey>{{node_of('b'), "a"}}));
}

TEST_F(Local, CacheWalkStopsAtTheCachesLimit) {
  const std::string one = serialize_cached(listing("A", {{"x.txt", false}}));
  for (const char* share : {"a", "b", "c"})
    write_file(data_ / kCacheFolder / node_of('b') / (std::string(share) + ".json"), one);
  FamilyConfig config;
  // The limit is two and a half listings. With 100 bytes each it would be 250: the first two bring
  // the total to 200, and the third would make it 300, so reading stops there.
  config.options.listing_cache_limit = 2 * one.size() + one.size() / 2;
  // Must exist before the load, or the warning would be written with no one listening.
  ombrik::testing::LogCapture log("ombrik_desktop::family", "warn");
  auto s = load_family_state(data_, config);
  EXPECT_EQ(s->listings.size(), 2u);
  // The total counts just the listings that were kept; the one that did not fit adds nothing.
  EXPECT_EQ(s->listing_bytes_total, 2 * one.size());
  EXPECT_EQ(log.count(spdlog::level::warn, "le cache dépasserait"), 1u) << log.joined();
  // Without a limit in the way every listing is read.
  EXPECT_EQ(state()->listings.size(), 3u);
}

// The good share id shows what is allowed besides letters and digits: the underscore and the
// hyphen. For anything else the function gives no path at all, so callers have to test the result
// before they use it.
TEST_F(Local, CachePathsComeOnlyFromCheckedIds) {
  EXPECT_EQ(family_cache_path(data_, node_of('b'), "s_1-A"),
            data_ / "family-cache" / node_of('b') / "s_1-A.json");
  // In order: a node that climbs out of the folder, a share that does so, a node in upper case, an
  // empty share, a share of 65 characters and a share with a dot. The node is good in the last
  // three, so the share alone decides.
  for (auto [node, share] :
       std::vector<std::pair<std::string, std::string>>{{"../x", "s1"},
                                                        {node_of('b'), "../../registry"},
                                                        {node_of('B'), "s1"},
                                                        {node_of('b'), ""},
                                                        {node_of('b'), std::string(65, 'a')},
                                                        {node_of('b'), "a.b"}})
    EXPECT_FALSE(family_cache_path(data_, node, share).has_value()) << node << " " << share;
}

// Follows two records through their states. Both have the default path and so the same
// destination, which matters for the partial files further down.
TEST_F(Local, QueueChanges) {
  auto s = state();
  s->downloads = {item(1, DownloadState::kWaiting), item(2, DownloadState::kWaiting)};
  // An error left from an earlier try, so the test can see that starting the download again clears
  // it.
  s->downloads[0].error = "earlier";
  mark_queue_item(*s, 1, QueueChange::running());
  EXPECT_EQ(s->downloads[0].state, DownloadState::kRunning);
  EXPECT_EQ(s->downloads[0].error, "");
  // The owner's file has changed: the record is flagged and takes the new size of 99 in place of
  // 10.
  mark_queue_item(*s, 1, QueueChange::changed_version(99, 5));
  EXPECT_TRUE(s->downloads[0].changed);
  EXPECT_EQ(s->downloads[0].size, 99u);
  mark_queue_item(*s, 1, QueueChange::waiting());
  EXPECT_EQ(s->downloads[0].error, "");
  mark_queue_item(*s, 2, QueueChange::failed("broken"));
  // Comparing with a fresh load shows that the changes were written as they were made. It works
  // because the records are now waiting and failed; a running one would come back as waiting and
  // differ.
  EXPECT_EQ(load_family_state(data_)->downloads, s->downloads);

  // An id that is not there changes nothing but still writes the file.
  fs::remove(data_ / kQueueFile);
  mark_queue_item(*s, 42, QueueChange::done());
  EXPECT_TRUE(fs::exists(data_ / kQueueFile));

  // The return value tells the download whether to go on. Once its id is among the cancel requests
  // the answer is false, and that is how a running transfer learns that it should stop.
  EXPECT_TRUE(report_download_progress(*s, 1, 4));
  EXPECT_EQ(s->downloads[0].done, 4u);
  s->cancel_requests.insert(1);
  EXPECT_FALSE(report_download_progress(*s, 1, 5));

  // Every record with the id goes, with its partial file; a missing one is no error.
  s->downloads.push_back(item(1, DownloadState::kDone));
  write_file(partial_download_path(s->downloads[0].dest), "part");
  write_file(partial_record_path(s->downloads[0].dest), partial_record_text(s->downloads[0]));
  discard_download(*s, 1);
  // The path is built from a new item because the records with id 1 are gone and downloads[0] is
  // now the one with id 2.
  EXPECT_FALSE(fs::exists(partial_download_path(item(1, DownloadState::kDone).dest)));
  EXPECT_FALSE(fs::exists(partial_record_path(item(1, DownloadState::kDone).dest)));
  ASSERT_EQ(s->downloads.size(), 1u);
  discard_download(*s, 2);
  EXPECT_EQ(read_file(data_ / kQueueFile), "[]");
  EXPECT_EQ(partial_download_path("/x/photo.jpg"), fs::path("/x/photo.jpg.ombrik-part"));
  EXPECT_EQ(partial_record_path("/x/photo.jpg"), fs::path("/x/photo.jpg.ombrik-part.info"));
}

// The rules in the table: what stands before the last '#' is dropped, spaces, commas and slashes
// separate, and exactly two codes must remain. A code needs at least six letters or digits, and
// hyphens do not count: "A-B-C-D-E" is nine characters long but has five letters.
TEST(JoinInput, Table) {
  using Codes = std::optional<std::pair<std::string, std::string>>;
  const std::vector<std::pair<std::string, Codes>> cases = {
      {"https://x.invalid/join#K7QM9-XTR4H M3P8-Q2WX", Codes{{"K7QM9-XTR4H", "M3P8-Q2WX"}}},
      {"  K7QM9-XTR4H,M3P8-Q2WX \n", Codes{{"K7QM9-XTR4H", "M3P8-Q2WX"}}},
      {"a#b#ABCDEF/GHIJKL", Codes{{"ABCDEF", "GHIJKL"}}},
      {"ABCDEF\u3000GHIJKL", Codes{{"ABCDEF", "GHIJKL"}}},  // ideographic space
      {"K7QM9-XTR4H", std::nullopt},
      {"ABCDEF GHIJKL MNOPQR", std::nullopt},
      {"ABCDE GHIJKL", std::nullopt},  // five letters or digits
      {"A-B-C-D-E GHIJKL", std::nullopt},
      {"ABC_DEF GHIJKL", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [input, codes] : cases)
    EXPECT_EQ(parse_join_input(input), codes) << input;
}

// Cleaning repairs a name and does not refuse it. Each forbidden character becomes one underscore,
// so the six after "c" give six; a control character of two bytes still gives one. Spaces and dots
// at either end go, and a name with nothing left becomes "_", so the result is not empty and
// cannot mean a parent folder.
TEST(FileNames, SanitizeTable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a:b", "a_b"},
      {"  .name. ", "name"},
      {"...", "_"},
      {"", "_"},
      {"a/b\\c*?\"<>|", "a_b_c______"},
      {"tab\there", "tab_here"},
      {"c1\u0085x", "c1_x"},
      {"..", "_"},
      {"Été", "Été"},
  };
  for (const auto& [name, clean] : cases)
    EXPECT_EQ(sanitize_file_name(name), clean) << name;
}

// Paths are refused where names are repaired. An empty part, "." or "..", a colon, a backslash, a
// control character or bytes that are not UTF-8 void the whole path, because a repaired one would
// no longer name the file that the other side has.
TEST(FileNames, RelativePathTable) {
  const std::vector<std::pair<std::string, std::optional<fs::path>>> cases = {
      {"a/b.txt", fs::path("a") / "b.txt"},
      {"photo.jpg", fs::path("photo.jpg")},
      {"", std::nullopt},
      {"/a", std::nullopt},
      {"a/", std::nullopt},
      {"a//b", std::nullopt},
      {"a/./b", std::nullopt},
      {"../x", std::nullopt},
      {"a/../../b", std::nullopt},
      {"c:x", std::nullopt},
      {"a\\b", std::nullopt},
      {"a\nb", std::nullopt},
      {"a\u009fb", std::nullopt},
      {std::string("a\xff"), std::nullopt},
  };
  for (const auto& [path, relative] : cases)
    EXPECT_EQ(valid_relative_path(path), relative) << path;
}

TEST_F(Local, ListOrderAndSearch) {
  auto s = state();
  s->listings[{node_of('b'), "s1"}] = listing("Docs", {{"B.txt", false},
                                                       {"b", true},
                                                       {"a.txt", false},
                                                       {"A.txt", false},
                                                       {"b/c.txt", false},
                                                       {"ab", false},
                                                       {"a", false}});
  // Gives direct children only: "b/c.txt" is missing at the root and appears when "b" is asked
  // for. Asking for a file as if it were a folder gives an empty list, not an error.
  auto root = cmd_family_list(*s, node_of('b'), "s1", "");
  ASSERT_TRUE(root.has_value());
  // Folders first; then by lower-cased name, a proper prefix first, equal keys in listing order.
  EXPECT_EQ(names(*root), (std::vector<std::string>{"b", "a", "a.txt", "A.txt", "ab", "B.txt"}));
  EXPECT_EQ(names(*cmd_family_list(*s, node_of('b'), "s1", "b")),
            std::vector<std::string>{"b/c.txt"});
  EXPECT_TRUE(cmd_family_list(*s, node_of('b'), "s1", "a.txt")->empty());
  // Row 1 is the file "a". The listing holds 3'000'000'000 and the row shows 3, so the time is
  // divided down to whole seconds.
  EXPECT_EQ((*root)[1].mtime, 3u);
  EXPECT_EQ(cmd_family_list(*s, node_of('b'), "other", "").error(), english().err_no_file_list);

  // The query is trimmed and lower-cased to "a.t" before it is looked for, and the names are
  // compared in lower case too, so both spellings match while "B.txt" does not.
  EXPECT_EQ(names(*cmd_family_search(*s, node_of('b'), "s1", "  A.T ")),
            (std::vector<std::string>{"a.txt", "A.txt"}));
  // An empty query gives the first 500 entries in listing order.
  std::vector<std::pair<std::string, bool>> many;
  // More entries than the limit of 500, so that the cut shows: f0 to f499 are returned and the
  // last hundred are not.
  for (int i = 0; i < 600; ++i)
    many.emplace_back(fmt::format("f{}", i), false);
  s->listings[{node_of('b'), "s2"}] = listing("Many", many);
  auto all = cmd_family_search(*s, node_of('b'), "s2", " \t");
  ASSERT_EQ(all->size(), kSearchLimit);
  EXPECT_EQ(all->front().path, "f0");
  EXPECT_EQ(all->back().path, "f499");
}

TEST_F(Local, DownloadQueuesEachFileOnceAndKeepsNamesApart) {
  // Two members whose names sanitise alike: the second one's folder carries its short node id.
  auto r = engine::default_registry();
  // Cleaning turns "Bob:" into "Bob_", which is the other member's name as it stands. Both folders
  // then carry the first ten characters of the node id, not just the second one.
  r.families = {engine::Family{
      "Home",
      "FAM",
      false,
      {{"Bob:", node_of('b'), {}, {}, 0, false}, {"Bob_", node_of('c'), {}, {}, 0, false}}}};
  save_registry(r);
  auto s = state();
  // The share name becomes one folder name: the slash in "../Docs" turns into an underscore, then
  // the dots in front go, which leaves "_Docs". The entries mix plain files, a path that climbs
  // out and folders without files.
  s->listings[{node_of('b'), "s1"}] = listing("../Docs", {{"top.txt", false},
                                                          {"sub", true},
                                                          {"sub/x.txt", false},
                                                          {"sub/../../evil", false},
                                                          {"empty", true},
                                                          {"empty/deeper", true}});
  s->listings[{node_of('c'), "s1"}] = listing("Docs", {{"top.txt", false}});
  const fs::path downloads = dir_ / "Downloads";

  // Two records, for top.txt and sub/x.txt. Folders get no record of their own, and the path that
  // climbs out is passed over without failing the rest.
  EXPECT_EQ(cmd_family_download(*s, downloads, node_of('b'), "s1", ""), 2u);
  EXPECT_EQ(cmd_family_download(*s, downloads, node_of('b'), "s1", ""), 0u);  // still waiting
  EXPECT_EQ(cmd_family_download(*s, downloads, node_of('c'), "s1", "top.txt"), 1u);
  // A folder that holds no files is a success with a count of zero, not an error.
  EXPECT_EQ(cmd_family_download(*s, downloads, node_of('b'), "s1", "empty"), 0u);
  // Passed over as part of a whole share, the same path is an error when it is asked for by name,
  // since then there is nothing else to queue.
  EXPECT_EQ(cmd_family_download(*s, downloads, node_of('b'), "s1", "sub/../../evil").error(),
            english().err_file_name);
  EXPECT_EQ(cmd_family_download(*s, downloads, node_of('d'), "s1", "").error(),
            english().err_no_file_list);
  // The Downloads folder arrives as a result that may have failed, and its error is handed on
  // unchanged.
  EXPECT_EQ(
      cmd_family_download(*s, Result<fs::path>(fail("no Downloads folder")), node_of('b'), "s1", "")
          .error(),
      "no Downloads folder");

  ASSERT_EQ(s->downloads.size(), 3u);
  const fs::path base = downloads / "Ombrik Share";
  EXPECT_EQ(s->downloads[0].dest, base / "Bob_ (bbbbbbbbbb)" / "_Docs" / "top.txt");
  EXPECT_EQ(s->downloads[1].dest, base / "Bob_ (bbbbbbbbbb)" / "_Docs" / "sub" / "x.txt");
  EXPECT_EQ(s->downloads[2].dest, base / "Bob_ (cccccccccc)" / "Docs" / "top.txt");
  for (const auto& i : s->downloads)
    EXPECT_TRUE(lies_inside(base, i.dest)) << i.dest;
  // Three records took the ids 1 to 3. The calls that queued nothing or failed used none up.
  EXPECT_EQ(s->next_id.load(), 4u);

  // Finished records do not hold a file back.
  s->downloads[0].state = DownloadState::kDone;
  s->downloads[1].state = DownloadState::kFailed;
  // Only x.txt lies under "sub", and its earlier record has failed, so it is queued anew. The old
  // record stays in the list, hence four records on disk.
  EXPECT_EQ(cmd_family_download(*s, downloads, node_of('b'), "s1", "sub"), 1u);
  EXPECT_EQ(load_family_state(data_)->downloads.size(), 4u);
}

// A share's folder depends on the member's other shares: a name that is used twice gets the share
// id after it, for both shares. The names are compared after cleaning, and another member's shares
// do not count, so Cid's "Photos" stays plain.
TEST_F(Local, SharesOfOneMemberGetFoldersOfTheirOwnAcrossRestarts) {
  auto r = engine::default_registry();
  r.families = {engine::Family{
      "Home",
      "FAM",
      false,
      {{"Bob", node_of('b'), {}, {}, 0, false}, {"Cid", node_of('c'), {}, {}, 0, false}}}};
  save_registry(r);
  struct Case {
    std::string node, share, name, folder;
  };
  // Share names repeat (a share is named after its folder's last component); "Photos (s1)"
  // meets the folder that s1 gets and is set apart in turn.
  const std::vector<Case> cases = {
      {node_of('b'), "s1", "Photos", "Bob/Photos (s1)"},
      {node_of('b'), "s2", "Photos", "Bob/Photos (s2)"},
      {node_of('b'), "s3", "Photos:", "Bob/Photos_"},
      {node_of('b'), "s4", "Docs", "Bob/Docs"},
      {node_of('b'), "s5", "Photos (s1)", "Bob/Photos (s1) (s5)"},
      {node_of('c'), "s1", "Photos", "Cid/Photos"},
  };
  auto s = state();
  // All listings are put in place before the first download, because which names clash is judged
  // over all of them. They are saved to disk as well, since the second round has nothing else to
  // read them from.
  for (const auto& c : cases) {
    auto cached = listing(c.name, {{"x.jpg", false}});
    s->listings[{c.node, c.share}] = cached;
    ASSERT_TRUE(save_cached_listing(*family_cache_path(data_, c.node, c.share), cached));
  }
  const fs::path downloads = dir_ / "Downloads";
  const fs::path base = downloads / "Ombrik Share";
  // A restart reads the same listings from the cache and gives every share the same folder.
  for (auto* run : {"first", "after a restart"}) {
    SCOPED_TRACE(run);
    std::set<fs::path> dests;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.node.substr(0, 1) + " " + c.share);
      ASSERT_EQ(cmd_family_download(*s, downloads, c.node, c.share, ""), 1u);
      const auto& queued = s->downloads.back();
      EXPECT_EQ(queued.dest, base / c.folder / "x.jpg");
      dests.insert(queued.dest);
    }
    // The set drops equal paths, so a size equal to the number of cases shows that no two shares
    // would write to the same file.
    EXPECT_EQ(dests.size(), cases.size());
    // Removed before the state is loaded again. The records are still waiting, and left in the
    // queue they would make each download of the second round count zero.
    fs::remove(data_ / kQueueFile);
    s = state();
  }
}

// Cancelling depends on the state. A running download is merely asked to stop and keeps its
// record, as its task still works with the file; a waiting one has no task, so its record and
// partial files go at once.
TEST_F(Local, CancelAndOpen) {
  auto s = state();
  s->downloads = {item(1, DownloadState::kRunning), item(2, DownloadState::kWaiting),
                  item(3, DownloadState::kDone)};
  write_file(partial_download_path(s->downloads[1].dest), "part");
  write_file(partial_record_path(s->downloads[1].dest), partial_record_text(s->downloads[1]));
  cmd_family_cancel(*s, 1);
  EXPECT_EQ(s->downloads.size(), 3u);
  EXPECT_TRUE(s->cancel_requests.contains(1));
  cmd_family_cancel(*s, 2);
  EXPECT_FALSE(fs::exists(partial_download_path(item(2, DownloadState::kWaiting).dest)));
  EXPECT_FALSE(fs::exists(partial_record_path(item(2, DownloadState::kWaiting).dest)));
  EXPECT_EQ(s->downloads.size(), 2u);
  fs::remove(data_ / kQueueFile);
  // The id is unknown, yet the queue file is written again, just as with a change to an unknown
  // record.
  cmd_family_cancel(*s, 9);
  EXPECT_TRUE(fs::exists(data_ / kQueueFile));

  std::vector<fs::path> opened;
  // Takes the place of the shell and notes what it was asked to open, so the test can see that the
  // refused call did not get this far.
  auto open = [&](const fs::path& p) -> Result<> {
    opened.push_back(p);
    return {};
  };
  EXPECT_TRUE(cmd_family_open(*s, 3, open).has_value());
  EXPECT_EQ(cmd_family_open(*s, 1, open).error(), english().err_no_file_list);  // not done
  EXPECT_EQ(opened, std::vector<fs::path>{item(3, DownloadState::kDone).dest});
}

// The flag and the list of groups work together: with the flag set, an empty list means every
// group; with it off, the share is visible to none. A change by group therefore has to write out a
// full list first.
TEST(ShareVisibility, Table) {
  auto share = [](std::string id, bool family, std::vector<std::string> groups) {
    return engine::Share{std::move(id), "n", "/x", 0, family, std::move(groups)};
  };
  auto base = engine::default_registry();
  base.families = {engine::Family{"A", "GA", false, {}}, engine::Family{"B", "GB", false, {}}};
  // "all" is open to every group, "only" names one group that exists and one that is gone, and
  // "off" is hidden.
  base.shares = {share("all", true, {}), share("only", true, {"GA", "GONE"}),
                 share("off", false, {})};
  struct Case {
    const char* name;
    std::string id, code;
    bool visible;
    std::vector<std::vector<std::string>> groups;  // of all, only, off
    std::vector<bool> family;
  };
  // Hiding "all" from GA writes the rest out as {GB}. Taking GA from "only" leaves an empty list,
  // which would mean every group, so the flag goes off with it. Each call also tidies the other
  // shares: GONE is dropped, and "all" is spelled out as {GA, GB}. An unknown group stops the call
  // before any of this, so GONE is still there.
  const std::vector<Case> cases = {
      {"hide one share", "all", "GA", false, {{"GB"}, {"GA"}, {}}, {true, true, false}},
      {"show a hidden one", "off", "GB", true, {{"GA", "GB"}, {"GA"}, {"GB"}}, {true, true, true}},
      {"hide every share", "*", "GA", false, {{"GB"}, {}, {}}, {true, false, false}},
      {"unknown group", "all", "GX", true, {{}, {"GA", "GONE"}, {}}, {true, true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy for each case, so that one case's changes do not reach the next.
    auto r = base;
    set_share_visible_in_group(r, c.id, c.code, c.visible);
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(r.shares[i].groups, c.groups[i]) << r.shares[i].id;
      EXPECT_EQ(r.shares[i].family, c.family[i]) << r.shares[i].id;
    }
  }
  // A share visible to every group keeps meaning the groups that existed before a join.
  auto joined = base;
  joined.families.push_back(engine::Family{"C", "GC", false, {}});
  // The groups given are those from before the join, not those now in the registry. So the empty
  // list of "all" becomes {GA, GB} and the new group C does not see the share until someone shows
  // it.
  prune_share_groups(joined, std::vector<std::string>{"GA", "GB"});
  EXPECT_EQ(joined.shares[0].groups, (std::vector<std::string>{"GA", "GB"}));
  EXPECT_EQ(joined.shares[1].groups, (std::vector<std::string>{"GA"}));
}

// The answers come from members other than the owner, so the rule is strict: a hash is taken if
// all answers name it and the size is that of the record. One differing answer voids the rest,
// even if its size is wrong as well.
TEST(ThirdPartyHashes, AnAnswerCountsOnlyWhenEveryoneAgrees) {
  auto blob = [](std::uint8_t h, std::uint64_t size) {
    engine::GuestBlob b;
    b.hash[0] = h;
    b.size = size;
    return b;
  };
  struct Case {
    const char* name;
    std::vector<engine::GuestBlob> answers;
    std::optional<std::uint8_t> chosen;
  };
  const std::vector<Case> cases = {
      {"one answer of the record's size", {blob(1, 10)}, 1},
      {"two that agree", {blob(1, 10), blob(1, 10)}, 1},
      {"another size", {blob(1, 11)}, std::nullopt},
      {"one of the right size, one naming another hash", {blob(1, 10), blob(2, 10)}, std::nullopt},
      {"another hash even with another size", {blob(1, 10), blob(2, 99)}, std::nullopt},
      {"none", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto chosen = agreed_blob(c.answers, 10);
    EXPECT_EQ(chosen.has_value(), c.chosen.has_value()) << c.name;
    // Guards the reads below: when one side has a value and the other none, the check above has
    // already failed the case.
    if (chosen && c.chosen) {
      EXPECT_EQ(chosen->hash[0], *c.chosen) << c.name;
    }
  }

  auto r = engine::default_registry();
  const std::string me = node_of('a'), owner = node_of('b'), other = node_of('c');
  auto m = [](const std::string& node) { return engine::Member{"m", node, {}, {}, 0, false}; };
  r.families = {engine::Family{"1", "G1", false, {m(me), m(owner)}},
                engine::Family{"2", "G2", false, {m(owner), m(other)}},
                engine::Family{"3", "G3", false, {m(me), m(other)}}};
  // A group counts when it is in the given list and has both nodes as members. G2 lacks this
  // computer, G3 lacks the owner and GX is not in the registry, so G1 is left.
  EXPECT_EQ(shared_groups(r, me, owner, {"G1", "G2", "G3", "GX"}), std::vector<std::string>{"G1"});
}

Directory reply(std::optional<std::string> key, std::string code,
                std::vector<Member> members = {}) {
  Directory d;
  d.key = std::move(key);
  // Stands before the move of `code`, which would leave the name without it.
  d.name = "Group " + code;
  d.code = std::move(code);
  d.members = std::move(members);
  return d;
}

Member dir_member(std::string name, std::string node, std::vector<std::string> shares = {}) {
  return Member{std::move(name), std::move(node), {}, std::move(shares), 5, false};
}

// Checks how a reply finds its stored group and what it may bring in. A key that is missing from
// the reply must not be taken as equal to an empty stored key, or FAM3 would overwrite FAM2.
TEST_F(Local, ApplyDirectoryMatchesRecordsAndChecksIds) {
  auto s = state();
  ASSERT_TRUE(apply_directory(*s, reply("k1", "FAM1", {dir_member("Me", me_)}), "").has_value());
  // Another group kept under an empty key, as an older reply without key left it.
  ASSERT_TRUE(
      save_family_file(data_, {load_family_file(data_)[0], Stored{"", "FAM2", {}}}).has_value());
  // A reply without key is matched by its code, never to the other group's empty-key record.
  ASSERT_TRUE(apply_directory(*s, reply(std::nullopt, "FAM3"), "").has_value());
  // Finds the first record by its code, and the reply without a key must not erase the key "k1"
  // that is stored there.
  ASSERT_TRUE(apply_directory(*s, reply(std::nullopt, "FAM1"), "").has_value());
  auto groups = load_family_file(data_);
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].key, "k1");
  EXPECT_EQ(groups[0].code, "FAM1");
  EXPECT_EQ(groups[1].code, "FAM2");
  EXPECT_EQ(groups[2].code, "FAM3");

  // Members named by anything but a node id are left out; listings of shares nobody lists go.
  s->listings[{node_of('b'), "s1"}] = listing("S1", {});
  s->listings[{node_of('b'), "s2"}] = listing("S2", {});
  ASSERT_TRUE(save_cached_listing(*family_cache_path(data_, node_of('b'), "s2"),
                                  s->listings[{node_of('b'), "s2"}])
                  .has_value());
  // Of the four members two remain: "../x" is no node id, and the last one is in upper case. Bob
  // now lists s1 alone, so the listing of s2 goes from memory and from disk.
  ASSERT_TRUE(apply_directory(*s,
                              reply("k1", "FAM1",
                                    {dir_member("Me", me_), dir_member("Bob", node_of('b'), {"s1"}),
                                     dir_member("Evil", "../x", {"../../registry"}),
                                     dir_member("Upper", node_of('B'))}),
                              "")
                  .has_value());
  auto r = registry();
  // Looked up by its code, so the test does not lean on the order of the groups in the registry.
  auto fam1 = std::find_if(r.families.begin(), r.families.end(),
                           [](const engine::Family& f) { return f.code == "FAM1"; });
  ASSERT_NE(fam1, r.families.end());
  ASSERT_EQ(fam1->members.size(), 2u);
  EXPECT_EQ(fam1->members[1].name, "Bob");
  EXPECT_TRUE(s->listings.contains({node_of('b'), "s1"}));
  EXPECT_FALSE(s->listings.contains({node_of('b'), "s2"}));
  EXPECT_FALSE(fs::exists(*family_cache_path(data_, node_of('b'), "s2")));
}

// Each call reads the files, adds its group and writes them back. If two calls overlapped, the
// later write would undo the earlier one and fewer than eight groups would be left in one of the
// two files.
TEST_F(Local, ChangesAtOnceKeepEveryGroup) {
  auto s = state();
  std::vector<std::thread> threads;
  // The number is captured by copy, because the loop changes it while the threads are already
  // running.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      auto code = fmt::format("FAM-{}", i);
      EXPECT_TRUE(
          apply_directory(*s, reply(fmt::format("k{}", i), code, {dir_member("Me", me_)}), "")
              .has_value());
    });
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(load_family_file(data_).size(), 8u);
  EXPECT_EQ(registry().families.size(), 8u);
}

// Bob is in the first group only and Cid in the second only, so forgetting the groups one after
// the other shows first that the rest is kept and then that nothing is.
TEST_F(Local, ForgettingTheLastGroupClearsEverything) {
  auto s = state();
  ASSERT_TRUE(
      apply_directory(
          *s, reply("k1", "FAM1", {dir_member("Me", me_), dir_member("Bob", node_of('b'), {"s1"})}),
          "")
          .has_value());
  ASSERT_TRUE(
      apply_directory(
          *s, reply("k2", "FAM2", {dir_member("Me", me_), dir_member("Cid", node_of('c'), {"s1"})}),
          "")
          .has_value());
  // Both members have a share called s1, so the listings differ by node alone. Forgetting Bob's
  // must not touch Cid's.
  for (char c : {'b', 'c'}) {
    s->listings[{node_of(c), "s1"}] = listing("S1", {});
    ASSERT_TRUE(save_cached_listing(*family_cache_path(data_, node_of(c), "s1"), listing("S1", {}))
                    .has_value());
  }
  s->downloads = {item(1, DownloadState::kWaiting, node_of('b')),
                  item(2, DownloadState::kRunning, node_of('c')),
                  item(3, DownloadState::kDone, node_of('b'))};
  {
    // `online` has a lock of its own. It is held for the write here; the reads below go without it
    // because no other thread uses this state.
    std::lock_guard lock(s->online_mu);
    s->online = {{node_of('b'), true}, {node_of('c'), false}};
  }

  forget_family_group(*s, "k1");
  EXPECT_FALSE(s->listings.contains({node_of('b'), "s1"}));
  EXPECT_TRUE(s->listings.contains({node_of('c'), "s1"}));
  EXPECT_EQ(s->online.size(), 1u);
  // The waiting download fails because its owner is no longer in any group. The finished one keeps
  // its state, and Cid's goes on running.
  EXPECT_EQ(s->downloads[0].state, DownloadState::kFailed);
  EXPECT_EQ(s->downloads[1].state, DownloadState::kRunning);
  EXPECT_EQ(s->downloads[2].state, DownloadState::kDone);

  // With no group left the cache folder goes as a whole, not just the listings known in memory,
  // and a running download is failed as well.
  forget_family_group(*s, "k2");
  EXPECT_FALSE(fs::exists(data_ / kCacheFolder));
  EXPECT_TRUE(s->listings.empty());
  EXPECT_TRUE(s->online.empty());
  EXPECT_EQ(s->downloads[1].state, DownloadState::kFailed);
  EXPECT_EQ(s->downloads[1].error, english().err_group_stopped);
  EXPECT_FALSE(fs::exists(data_ / kFamilyFile));
  EXPECT_TRUE(registry().families.empty());
  // The records are now failed or done, states that a load leaves alone, so memory and disk can be
  // compared directly.
  EXPECT_EQ(load_family_state(data_)->downloads, s->downloads);
}

TEST_F(Local, HostileIdsChangeNothingOutsideTheCache) {
  // What a share "../../registry" or a node "../x" would name beside the cache.
  write_file(data_ / "x" / "s1.json", "keep");
  auto s = state();
  // Evil is left out because of the node id. Bob stays, but his share list is cut down to the one
  // good id, so one bad share does not cost a member the others.
  ASSERT_TRUE(apply_directory(*s,
                              reply("k1", "FAM1",
                                    {dir_member("Me", me_),
                                     dir_member("Evil", "../x", {"../../registry", "s1"}),
                                     dir_member("Bob", node_of('b'), {"../../registry", "s1"})}),
                              "")
                  .has_value());
  auto r = registry();
  ASSERT_EQ(r.families[0].members.size(), 2u);
  EXPECT_EQ(r.families[0].members[1].shares, std::vector<std::string>{"s1"});

  // Called directly with ids that apply_directory would have held back, to show that removal
  // checks them itself. From Bob's folder in the cache, "../../registry" would lead to
  // registry.json in the data folder.
  remove_cached_listing(data_, "../x", "s1");
  remove_cached_listing(data_, node_of('b'), "../../registry");
  // Put into memory by hand, as a reply could not bring such keys in. Forgetting the group must
  // still clear them from memory, without turning them into paths on disk.
  s->listings[{"../x", "s1"}] = listing("x", {});
  s->listings[{node_of('b'), "../../registry"}] = listing("x", {});
  forget_family_group(*s, "k1");
  EXPECT_EQ(read_file(data_ / "x" / "s1.json"), "keep");
  EXPECT_TRUE(engine::load_registry(data_).has_value());
  EXPECT_NE(read_file(data_ / "registry.json"), "");
  EXPECT_TRUE(s->listings.empty());
}

}  // namespace
}  // namespace ombrik::desktop::family
