// The documents of the data folder: defaults, strictness (a document is used whole or not at
// all), and round trips through the writers.
#include "desktop/records/family_store.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/records/sent.hpp"
#include "desktop/records/tests/fixtures.hpp"

namespace ombrik::desktop {
namespace {

using testing::kSampleHashJson;
using testing::kSampleItemJson;
using testing::kSampleSentJson;
using testing::sample_index;
using testing::sample_item;
using testing::sample_sent;
using testing::written;

// The error text of reading `content` with `read`, or "ok".
template <class Read>
std::string error_of(Read&& read, std::string_view content) {
  // `read` is one of the deserializers; its value is dropped, so this checks acceptance and error
  // text but not what was read.
  auto r = read(content);
  return r ? "ok" : r.error().text();
}

// A queue record without `done`, `error` and `changed`, the keys that have defaults. It is 107
// characters long, and the columns below build on that.
constexpr std::string_view kBareItem =
    R"({"id":3,"node":"n","member":"m","share":"s","path":"p","size":1,"mtime_ns":2,)"
    R"("dest":"/d","state":"waiting"})";

// Reading fills in the three absent keys, and writing puts them out explicitly after `state`, so a
// record saved once is complete from then on.
TEST(DownloadQueue, AbsentKeysTakeTheirDefaultsAndAreWrittenAgain) {
  auto queue = deserialize_download_queue("[" + std::string(kBareItem) + "]");
  ASSERT_TRUE(queue) << queue.error().text();
  ASSERT_EQ(queue->size(), 1u);
  const Item& item = queue->front();
  EXPECT_EQ(item.done, 0u);
  EXPECT_EQ(item.error, "");
  EXPECT_FALSE(item.changed);
  EXPECT_EQ(written(write_item, item),
            R"({"id":3,"node":"n","member":"m","share":"s","path":"p","size":1,"mtime_ns":2,)"
            R"("dest":"/d","state":"waiting","done":0,"error":"","changed":false})");
}

// Names are matched with their case, so "Waiting" is unknown. Besides the plain string, an object
// whose one key is the state's name and whose value is null is accepted too.
TEST(DownloadQueue, StatesReadByTheirFourNamesOnly) {
  struct Case {
    std::string state;
    std::string result;
  };
  // Ends right after "state": and is 97 characters long, so a case can put any value there and
  // close the record itself.
  const std::string prefix(kBareItem.substr(0, kBareItem.find(R"("waiting")")));
  // Where a value that starts after "[" and the prefix fails, `read` characters into it.
  auto at = [&](std::size_t read) {
    // The 1 is for the opening bracket. "Waiting" with its quotes is 9 characters, so its error
    // falls at 1 + 97 + 9 = 107, the closing quote; a bare null is refused at its first letter,
    // hence at(1).
    return " at line 1 column " + std::to_string(1 + prefix.size() + read);
  };
  const std::string known = ", expected one of `waiting`, `running`, `done`, `failed`";
  const Case cases[] = {
      {R"("waiting")", "waiting"},
      {R"("running")", "running"},
      {R"("done")", "done"},
      {R"("failed")", "failed"},
      {R"({"done":null})", "done"},
      {R"("Waiting")", "unknown variant `Waiting`" + known + at(9)},
      {R"("paused")", "unknown variant `paused`" + known + at(8)},
      {"null", "expected value" + at(1)},
  };
  for (const auto& c : cases) {
    auto queue = deserialize_download_queue("[" + prefix + c.state + "}]");
    EXPECT_EQ(queue ? std::string(download_state_text(queue->front().state)) : queue.error().text(),
              c.result)
        << c.state;
    // Behind a good record, a bad one fails the whole queue all the same.
    auto whole =
        deserialize_download_queue("[" + std::string(kBareItem) + "," + prefix + c.state + "}]");
    // Compares success or failure alone, as the good record in front shifts the column of the
    // error.
    EXPECT_EQ(bool(whole), bool(queue)) << c.state;
  }
}

TEST(DownloadQueue, ErrorTexts) {
  const std::string item(kBareItem);
  // Cuts from the quoted key through the next comma. The key must therefore not be the last one,
  // and its value must contain no comma.
  auto without = [&](std::string_view key) {
    std::string s = item;
    const auto at = s.find("\"" + std::string(key) + "\"");
    const auto end = s.find(',', at);
    return s.erase(at, end - at + 1);
  };
  // Cutting `dest` removes 12 characters, so the closing brace lands at 1 + 107 - 12 = 96. The id
  // 18446744073709551616 is one more than 64 bits hold and is taken as a floating point number,
  // which makes it a wrong type, while -1 is a wrong value. `error` and `changed` may be absent,
  // but a value of the wrong kind does not fall back to the default.
  const struct {
    std::string content;
    std::string text;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{}", "invalid type: map, expected a sequence at line 1 column 0"},
      {"[" + without("dest") + "]", "missing field `dest` at line 1 column 96"},
      {"[" + without("id") + "]", "missing field `id` at line 1 column 101"},
      {R"([{"id":-1}])", "invalid value: integer `-1`, expected u64 at line 1 column 9"},
      {R"([{"id":18446744073709551616}])",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 27"},
      {R"([{"dest":null}])", "invalid type: null, expected a string at line 1 column 13"},
      {R"([{"error":null}])", "invalid type: null, expected a string at line 1 column 14"},
      {R"([{"changed":0}])", "invalid type: integer `0`, expected a boolean at line 1 column 13"},
      {R"([{"id":1,"id":1}])", "duplicate field `id` at line 1 column 13"},
      {"[" + item + "]x",
       "trailing characters at line 1 column " + std::to_string(item.size() + 3)},
      {"[" + item + ",]", "trailing comma at line 1 column " + std::to_string(item.size() + 3)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of(deserialize_download_queue, c.content), c.text) << c.content;
  // An empty queue is a valid document, unlike empty content, and line breaks around the record do
  // no harm.
  EXPECT_EQ(error_of(deserialize_download_queue, "[]"), "ok");
  EXPECT_EQ(error_of(deserialize_download_queue, " [\n" + item + "\n]\r\n"), "ok");
}

// A destination path that is not valid UTF-8 no longer makes the queue unsavable: it is written
// with \udcXX escapes and reads back byte for byte, the other records with it.
TEST(DownloadQueue, NonUtf8DestinationRoundTrips) {
  Item odd = sample_item();
  odd.id = 8;
  // The literal is split after the second \xe9 because the `c` that follows is a hex digit and
  // would otherwise be read as part of the escape.
  odd.dest = std::string(
      "/home/u/T\xe9l\xe9"
      "chargements/\xff.jpg");
  const std::vector<Item> queue = {sample_item(), odd};
  const std::string text = serialize_download_queue(queue);
  EXPECT_NE(text.find(R"("dest":"/home/u/T\udce9l\udce9chargements/\udcff.jpg")"),
            std::string::npos)
      << text;
  auto back = deserialize_download_queue(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, queue);
  // Paths compare element by element, so a//b equals a/b; comparing the native strings demands the
  // very same bytes.
  EXPECT_EQ((*back)[1].dest.native(), odd.dest.native());
}

// One record per state, with ids 1 to 4 taken from the queue's growing size. The member name needs
// escapes for quotes, a line break and a backslash.
TEST(DownloadQueue, RoundTripKeepsEveryValue) {
  std::vector<Item> queue;
  for (auto state : {DownloadState::kWaiting, DownloadState::kRunning, DownloadState::kDone,
                     DownloadState::kFailed}) {
    Item item = sample_item();
    item.id = queue.size() + 1;
    item.state = state;
    item.member = "Zoé \"Z\"\n\\";
    item.error = state == DownloadState::kFailed ? "connexion perdue\t!" : "";
    item.changed = state == DownloadState::kDone;
    // The largest 64-bit value would lose digits if the reader or the writer went through a
    // double.
    item.size = item.done = item.mtime_ns = 18446744073709551615u;
    queue.push_back(item);
  }
  auto back = deserialize_download_queue(serialize_download_queue(queue));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, queue);
}

// Only `key` is given in the first document; `code` then reads as an empty text and `invites` as
// an empty list.
TEST(StoredGroups, DefaultsAndUnlistedKeys) {
  auto one = deserialize_stored(R"({"key":"k"})");
  ASSERT_TRUE(one) << one.error().text();
  EXPECT_EQ(*one, (Stored{"k", "", {}}));
  // An unlisted key with a nested value reads, and is dropped when written again.
  auto list =
      deserialize_stored_list(R"([{"code":"FAM1","extra":{"a":[1,{"b":null}]},"key":"k2",)"
                              R"("invites":[{"name":"Chloé","expires":9,"email":"c@x.org"}]}])");
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 1u);
  // The writer uses its own key order, not that of the input, and writes the absent `mailed` as
  // null.
  EXPECT_EQ(serialize_stored_list(*list),
            R"([{"key":"k2","code":"FAM1","invites":[{"name":"Chloé","expires":9,)"
            R"("email":"c@x.org","mailed":null}]}])");
}

// As in the queue, a key with a default may be left out but not set to null: both `invites` and
// `code` refuse it. A fault inside an invitation is reported at that invitation's own closing
// brace, column 35, and fails the whole list.
TEST(StoredGroups, ErrorTexts) {
  const struct {
    std::string content;
    std::string text;
  } cases[] = {
      {R"([{"code":"c"}])", "missing field `key` at line 1 column 13"},
      {R"([{"key":"k","invites":null}])",
       "invalid type: null, expected a sequence at line 1 column 26"},
      {R"([{"key":"k","code":null}])", "invalid type: null, expected a string at line 1 column 23"},
      {R"([{"key":"k","key":"k"}])", "duplicate field `key` at line 1 column 17"},
      {R"([{"key":"k","invites":[{"name":"x"}]}])", "missing field `expires` at line 1 column 35"},
      // The older form is one object, which the list reader refuses.
      {R"({"key":"k"})", "invalid type: map, expected a sequence at line 1 column 0"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of(deserialize_stored_list, c.content), c.text) << c.content;
  // The reader of a single group refuses a list in turn, so the two forms are not interchangeable,
  // and it too allows nothing but white space after the document.
  EXPECT_EQ(error_of(deserialize_stored, "[]"),
            "invalid type: sequence, expected struct Stored at line 1 column 0");
  EXPECT_EQ(error_of(deserialize_stored, R"({"key":"k"} x)"),
            "trailing characters at line 1 column 13");
}

// Covers invitations with both optional values absent and both present, and a group whose code and
// invitations are empty.
TEST(StoredGroups, RoundTrip) {
  const std::vector<Stored> groups = {
      Stored{"k1",
             "FAM1",
             {PendingInvite{"A", 1, std::nullopt, std::nullopt}, PendingInvite{"B", 2, "b@x", 3}}},
      Stored{"k2", "", {}}};
  auto back = deserialize_stored_list(serialize_stored_list(groups));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, groups);
}

// `numbers` is pasted in as the value of `hash` without checks, so a case can also pass something
// that is not an array. The text in front is 35 characters long, so that value starts at column
// 36.
std::string hash_of(std::string_view numbers) {
  return R"({"name":"P","at":1,"index":{"hash":)" + std::string(numbers) +
         R"(,"entries":[],"complete":true}})";
}

// An array of `count` elements: count - 1 zeros, then `last` as raw text, so the element under
// test is the final one.
std::string numbers(int count, std::string_view last) {
  std::string s = "[";
  for (int i = 1; i < count; ++i)
    s += "0,";
  return s + std::string(last) + "]";
}

// With 31 elements the shortage shows at the closing bracket: 35 + 1 + 60 + 1 + 1 = 98. With 33,
// the error falls on the first element too many, at column 101, and is worded as trailing
// characters. In an array of the right length, 255 is the largest element accepted; 256 and -1 are
// refused at their last character. A string is refused by its type.
TEST(CachedListing, HashIsExactly32Bytes) {
  const struct {
    std::string content;
    std::string text;
  } cases[] = {
      {hash_of(numbers(32, "255")), "ok"},
      {hash_of(numbers(31, "1")),
       "invalid length 31, expected an array of length 32 at line 1 column 98"},
      {hash_of(numbers(33, "1")), "trailing characters at line 1 column 101"},
      {hash_of(numbers(32, "256")),
       "invalid value: integer `256`, expected u8 at line 1 column 101"},
      {hash_of(numbers(32, "-1")), "invalid value: integer `-1`, expected u8 at line 1 column 100"},
      {hash_of('"' + std::string(64, 'a') + '"'),
       "invalid type: string \"" + std::string(64, 'a') +
           "\", expected an array of length 32 at line 1 column 101"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of(deserialize_cached, c.content), c.text) << c.content;
}

// Inner objects close first, so their missing keys are the ones reported. In the third case the
// version lacks `mtime_ns` and its brace at column 60 ends the reading, although the entry around
// it has no `name` either.
TEST(CachedListing, ErrorTexts) {
  const struct {
    std::string content;
    std::string text;
  } cases[] = {
      {R"({"name":"P","at":1})", "missing field `index` at line 1 column 19"},
      {R"({"name":"P","at":1,"index":{"entries":[{"name":"a","is_dir":false}]}})",
       "missing field `version` at line 1 column 66"},
      {R"({"name":"P","at":1,"index":{"entries":[{"version":{"size":1}}]}})",
       "missing field `mtime_ns` at line 1 column 60"},
      {R"({"name":"P","at":1,"index":[]})",
       "invalid type: sequence, expected struct Index at line 1 column 27"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of(deserialize_cached, c.content), c.text) << c.content;
}

TEST(CachedListing, RoundTrip) {
  Cached cached{"Photos d'été", 1700000050, sample_index()};
  // An entry name with a non-ASCII letter, a slash and quotes, together with the largest size and
  // a zero time.
  cached.index.entries.push_back(Entry{"é/\"q\"", false, Version{18446744073709551615u, 0}});
  const std::string text = serialize_cached(cached);
  // The round trip alone would also pass if reader and writer agreed on another form of the hash;
  // this pins the written form.
  EXPECT_NE(text.find(kSampleHashJson), std::string::npos);
  auto back = deserialize_cached(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, cached);
}

// `file` is either empty or a whole key and value ending in a comma, because it is pasted between
// two other keys. Without `with_used` the object closes right after `complete`.
std::string blob_item(std::string_view file, bool with_used = true) {
  return R"({"tag":"t1","hash":)" + std::string(kSampleHashJson) + R"(,"size":10,)" +
         std::string(file) +
         R"("seen":{"size":10,"mtime_ns":5},"owner":"n1","path":"a/b","version":{"size":10,)"
         R"("mtime_ns":5},"groups":["FAM1"],"complete":true)" +
         (with_used ? R"(,"used":99})" : "}");
}

TEST(BlobIndex, FileIsOptionalOtherKeysRequired) {
  // Every field is given a value but `file`, which stays nullopt; the loop below expects this same
  // record whether the key is absent or null.
  blobs::Item want{"t1",
                   sample_index().hash,
                   10,
                   std::nullopt,
                   Version{10, 5},
                   "n1",
                   "a/b",
                   Version{10, 5},
                   {"FAM1"},
                   true,
                   99};
  for (std::string_view file : {"", R"("file":null,)"}) {
    auto items = parse_blob_items_json("[" + blob_item(file) + "]");
    ASSERT_TRUE(items) << file << ": " << items.error().text();
    ASSERT_EQ(items->size(), 1u);
    EXPECT_EQ(items->front(), want) << file;
  }
  auto with_file = parse_blob_items_json(
      "[" + blob_item(R"("file":"/home/u/Vacances/\u00e9t\u00e9.jpg",)") + "]");
  ASSERT_TRUE(with_file) << with_file.error().text();
  EXPECT_EQ(with_file->front().file, std::filesystem::path("/home/u/Vacances/été.jpg"));

  // `used` has no default, so leaving it out fails the list. This column and the next one depend
  // on the length of the sample hash, and move if that fixture changes.
  EXPECT_EQ(error_of(parse_blob_items_json, "[" + blob_item("", false) + "]"),
            "missing field `used` at line 1 column 272");
  EXPECT_EQ(error_of(parse_blob_items_json, "[" + blob_item(R"("file":5,)") + "]"),
            "invalid type: integer `5`, expected a string at line 1 column 153");
  EXPECT_EQ(error_of(parse_blob_items_json, "[]"), "ok");
}

// A good record does not save a list with a bad one behind it. The record without `at` takes 61
// characters with its leading comma, so its brace lies at 1 + the sample's length + 61.
TEST(RecentSends, ReadsWholeListsOnly) {
  const std::string sent(kSampleSentJson);
  const struct {
    std::string content;
    std::string text;
  } cases[] = {
      {"[]", "ok"},
      {"[" + sent + "," + sent + "]\n", "ok"},
      {"[" + sent + "]x",
       "trailing characters at line 1 column " + std::to_string(sent.size() + 3)},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[" + sent + R"(,{"invite":"a","share":"b","path":"c","size":1,"family":true}])",
       "missing field `at` at line 1 column " + std::to_string(sent.size() + 62)},
      {R"([{"at":1,"at":2}])", "duplicate field `at` at line 1 column 13"},
      {R"([{"family":"false"}])",
       "invalid type: string \"false\", expected a boolean at line 1 column 18"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of(parse_recent_json, c.content), c.text) << c.content;
}

// The keys come in the reverse of the written order, with an unlisted nested one between them. The
// values must still match the sample, and writing must give the sample's exact text, without
// `extra`.
TEST(RecentSends, RoundTripDropsUnlistedKeys) {
  auto list =
      parse_recent_json(R"([{"at":1700000100,"family":false,"size":4096,"extra":{"nested":[{}]},)"
                        R"("path":"2024/plage.jpg","share":"Vacances","invite":"Bob"}])");
  ASSERT_TRUE(list) << list.error().text();
  EXPECT_EQ(*list, std::vector{sample_sent()});
  EXPECT_EQ(serialize_recent(*list), "[" + std::string(kSampleSentJson) + "]");
}

}  // namespace
}  // namespace ombrik::desktop
