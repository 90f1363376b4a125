/*
 * Sends share requests to the session code against real files on disk and checks the bytes that
 * come back, the activity counters and the errors. The fixture builds a share beside an outside
 * folder that links inside the share point to. A request is run to its end into an in-memory
 * writer, and the output is split into a response frame and the raw bytes after it. A read request
 * carries the file version seen when it was built, so it must be built before a write hook changes
 * the file. Further tests cover oversized answers, log escaping and family requests, whose root
 * cache and used set span several requests.
 */
#include "engine/session.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "engine/tests/runtime.hpp"
#include "engine/tests/temp_dir.hpp"
#include "proto/debug_text.hpp"
#include "proto/frame.hpp"

namespace ombrik::engine {
namespace {

namespace fs = std::filesystem;
using proto::Request;
using proto::Response;
using testing::CollectingWriter;
using testing::run;
using testing::TempDir;
using testing::write_file;

// Searched for in the raw output, so it must not occur in any path or error text. It is 24 bytes
// long, the size that read_any gives in ConfinementTable.
const std::string kSecret = "SECRET-OUTSIDE-THE-SHARE";

// The outcome of one request as the carrier and the peer see it. A refusal is a successful
// `result` with an Error in `response`; a failure after the Data frame is a failed `result` beside
// a good `response`.
struct Answer {
  Result<> result;
  // Empty when the output does not start with a frame that decodes.
  std::optional<Response> response;
  std::string tail;  // the bytes after the frame
  std::string all;
};

class Session : public ::testing::Test {
 protected:
  // The three links cover an absolute target, a relative one and a whole folder. The activity must
  // exist before the peer is registered in it, and the peer before its id goes into the context.
  void SetUp() override {
    share_ = dir_ / "share";
    outside_ = dir_ / "outside";
    write_file(outside_ / "secret.txt", kSecret);
    write_file(share_ / "docs" / "a.txt", "alpha");
    write_file(share_ / "docs" / "B.txt", "beta");
    // Tests call pattern_bytes(200'000) again to get the expected content, so the size here and
    // there must agree.
    write_file(share_ / "file.bin", testing::pattern_bytes(200'000));
    write_file(share_ / ".hidden" / "h.txt", "hidden");
    write_file(share_ / "empty", "");
    fs::create_symlink(outside_ / "secret.txt", share_ / "abs-out");
    fs::create_symlink("../outside/secret.txt", share_ / "rel-out");
    fs::create_symlink("../outside", share_ / "folder-out");
    activity_ = std::make_shared<Activity>();
    guard_.emplace(register_peer(activity_, "Invite", "Share"));
    context_.root = *open_share_root(share_.string());
    context_.activity = activity_;
    context_.peer = guard_->id();
    context_.browse = true;
    context_.download = true;
  }

  Answer ask(Request request, std::function<void(std::size_t)> on_write = {}) {
    return ask_with(std::move(request), context_, std::move(on_write));
  }

  // Blocks until the request is finished, so `out` and whatever the hook captures by reference
  // outlive the task. The output is decoded even when the request failed, which lets tests see
  // what was sent before the error.
  Answer ask_with(Request request, const SessionContext& context,
                  std::function<void(std::size_t)> on_write = {}) {
    CollectingWriter out;
    out.on_write = std::move(on_write);
    Answer a;
    a.result = run(handle_share_request(request, out, context));
    a.all = out.text();
    auto frame = proto::decode_frame<Response>(out.data);
    if (frame) {
      a.response = frame->message;
      // The frame's size is where the file content starts; an answer without content leaves an
      // empty tail.
      a.tail = a.all.substr(frame->frame_size);
    }
    return a;
  }

  // An answer that is not an Error comes back in angle brackets, so a comparison with an expected
  // error fails and prints what was received instead.
  static std::string error_of(const Answer& a) {
    if (!a.response)
      return "<no answer>";
    auto* e = std::get_if<Response::Error>(&a.response->body);
    return e ? e->text : fmt::format("<{}>", proto::to_debug_string(*a.response));
  }

  // Dereferences the lookup unchecked: the path must name an entry that the share can show.
  proto::Version version_of(const std::string& path) {
    return stat_entry(*context_.root, path)->version;
  }

  // Pins the version the file has now. A change made after this call is what the session has to
  // notice.
  Request read(std::string path, std::uint64_t offset, std::optional<std::uint64_t> len) {
    // Must run before `path` is moved into the request below.
    auto v = version_of(path);
    return Request(Request::Read{std::move(path), offset, len, v.size, v.mtime_ns});
  }

  // Members are destroyed in reverse order: the context and the guard go before the activity, and
  // the folder goes last.
  TempDir dir_;
  fs::path share_, outside_;
  ActivityPtr activity_;
  std::optional<PeerGuard> guard_;
  SessionContext context_;
};

// Every way out of the share, through each request that names a path: refused, and no byte
// from outside ever reaches the peer.
TEST_F(Session, ConfinementTable) {
  struct Case {
    Request request;
    std::string error;  // empty: an ordinary answer that must not reveal the outside
  };
  auto list = [](std::string p) { return Request(Request::List{std::move(p)}); };
  auto stat = [](std::string p) { return Request(Request::Stat{std::move(p)}); };
  // These paths have no version to look up, so a fixed one is given: the secret's size and time 0.
  // The expected errors show that the path is judged before the version.
  auto read_any = [](std::string p) { return Request(Request::Read{std::move(p), 0, {}, 24, 0}); };
  auto search = [](std::string p, std::string q) {
    return Request(Request::Search{std::move(p), std::move(q)});
  };
  // The spellings include Windows ones, a network path and drive letters, which are refused here
  // too. A search through a link or for a name outside is no error; it just must not reveal
  // anything.
  const Case cases[] = {
      {list(".."), "path outside the share"},
      {list("docs/../.."), "path outside the share"},
      {list("/"), "path outside the share"},
      {list("/etc"), "path outside the share"},
      {list("\\\\server\\share"), "path outside the share"},
      {list("C:\\"), "invalid path"},
      {list("c:"), "invalid path"},
      {list("docs\x1b[2J"), "invalid path"},
      {list("docs\n"), "invalid path"},
      {list(".hidden"), "not found"},
      {list("folder-out"), "path outside the share"},
      {stat("../outside/secret.txt"), "path outside the share"},
      {stat("abs-out"), "path outside the share"},
      {stat("rel-out"), "path outside the share"},
      {stat("folder-out/secret.txt"), "path outside the share"},
      {stat(".hidden/h.txt"), "not found"},
      {read_any("../outside/secret.txt"), "path outside the share"},
      {read_any((dir_ / "outside" / "secret.txt").string()), "path outside the share"},
      {read_any("abs-out"), "path outside the share"},
      {read_any("rel-out"), "path outside the share"},
      {read_any("folder-out/secret.txt"), "path outside the share"},
      {read_any("D:secret.txt"), "invalid path"},
      {read_any(".hidden/h.txt"), "not found"},
      {read_any("docs"), "not a regular file"},
      {search("..", ""), "path outside the share"},
      {search("folder-out", ""), ""},
      {search("", "secret"), ""},
      {search("", "out"), ""},
      {list(""), ""},
  };
  for (const auto& c : cases) {
    auto a = ask(c.request);
    // The index of the request's kind, to tell apart cases that share an error text.
    std::string what = fmt::format("{}", c.request.body.index());
    ASSERT_TRUE(a.result.has_value()) << a.result.error().text();
    ASSERT_TRUE(a.response.has_value());
    if (!c.error.empty()) {
      EXPECT_EQ(error_of(a), c.error) << what << " " << a.all;
    }
    // Checked for every case on the whole output, frame included, so an error text that repeated a
    // hidden name would fail as well.
    EXPECT_EQ(a.all.find(kSecret), std::string::npos) << a.all;
    EXPECT_EQ(a.all.find("hidden"), std::string::npos) << a.all;
  }
  // The listing of the root shows nothing of the links that lead out.
  auto root = ask(list(""));
  auto& entries = std::get<Response::Entries>(root.response->body).entries;
  std::vector<std::string> names;
  for (const auto& e : entries)
    names.push_back(e.name);
  // Of the seven entries in the share's root, the three links and ".hidden" are missing.
  EXPECT_EQ(names, (std::vector<std::string>{"docs", "empty", "file.bin"}));
}

// A file swapped for a link to the outside while it is being read: the bytes sent are the
// file's own, never the outside's.
TEST_F(Session, LinkSwappedDuringARead) {
  const std::string content = testing::pattern_bytes(600'000, 9);
  write_file(share_ / "swap.bin", content);
  // Built while the path still names the real file; the same request is sent again after the swap.
  auto request = read("swap.bin", 0, std::nullopt);
  auto a = ask(request, [&](std::size_t n) {
    // By the third write the session has the file open. A rename keeps the open file's content,
    // size and modification time, so the read can still end in success.
    if (n == 2) {
      fs::rename(share_ / "swap.bin", share_ / "moved.bin");
      fs::create_symlink(outside_ / "secret.txt", share_ / "swap.bin");
    }
  });
  ASSERT_TRUE(a.result.has_value()) << a.result.error().text();
  EXPECT_EQ(a.tail, content);
  EXPECT_EQ(a.all.find(kSecret), std::string::npos);
  // Once swapped, the path leads nowhere.
  EXPECT_EQ(error_of(ask(request)), "path outside the share");
}

// A path padded with "." components past the kernel's length limit names no file: otherwise its
// whole text (up to a frame, 16 MiB) would be kept in the activity feed's recent sends.
TEST_F(Session, PaddedPathIsRefused) {
  // 512 * 1024 times "./" is 1,048,576 bytes, and with "file.bin" 1,048,584: far past the kernel's
  // path limit, yet small enough for one frame.
  std::string padded;
  for (int i = 0; i < 512 * 1024; ++i)
    padded += "./";
  padded += "file.bin";
  // The version of the plain name is correct for the padded one too, so only the length can be the
  // reason for the refusal.
  auto v = version_of("file.bin");
  auto files_before = activity_->files.load();
  auto a = ask(Request(Request::Read{padded, 0, {}, v.size, v.mtime_ns}));
  ASSERT_TRUE(a.result.has_value()) << a.result.error().text();
  EXPECT_EQ(error_of(a), "File name too long");
  EXPECT_TRUE(a.tail.empty());
  // A refused read must count as no file sent and leave no entry in the recent sends.
  EXPECT_EQ(activity_->files.load(), files_before);
  EXPECT_TRUE(recent_sent(*activity_).empty());
  EXPECT_EQ(error_of(ask(Request(Request::List{padded}))), "File name too long");
}

// The two rights are independent: browse covers List, Stat and Search, download covers Read.
// Requests meant for other kinds of connection get an Error answer even with both rights.
TEST_F(Session, RightsAndRequestsOfOtherProtocols) {
  SessionContext no_browse = context_;
  no_browse.browse = false;
  EXPECT_EQ(error_of(ask_with(Request(Request::List{""}), no_browse)), "permission denied");
  EXPECT_EQ(error_of(ask_with(Request(Request::Stat{"docs"}), no_browse)), "permission denied");
  EXPECT_EQ(error_of(ask_with(Request(Request::Search{"", ""}), no_browse)), "permission denied");
  // `read` looks up the version directly in the root, not through a Stat request, so it works
  // without the browse right.
  auto read_ok = ask_with(read("docs/a.txt", 0, std::nullopt), no_browse);
  EXPECT_EQ(read_ok.tail, "alpha");

  SessionContext no_download = context_;
  no_download.download = false;
  EXPECT_EQ(error_of(ask_with(read("docs/a.txt", 0, std::nullopt), no_download)),
            "permission denied");

  EXPECT_EQ(error_of(ask(Request(Request::Hello{}))), "already authenticated");
  EXPECT_EQ(error_of(ask(Request(Request::ListShares{}))), "permission denied");
  EXPECT_EQ(error_of(ask(Request(Request::GetIndex{"x", {}}))), "permission denied");
  EXPECT_EQ(error_of(ask(Request(Request::Offer{"sdp"}))),
            "signaling expected on the ovra connection");
  // A name that does not exist is reported in the system's own words.
  EXPECT_EQ(error_of(ask(Request(Request::List{"missing"}))), "No such file or directory");
}

// Names sort by their bytes, so "B.txt" (0x42) comes before "a.txt" (0x61).
TEST_F(Session, ListStatAndSearch) {
  auto listed = ask(Request(Request::List{"docs"}));
  auto& entries = std::get<Response::Entries>(listed.response->body).entries;
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "B.txt");
  EXPECT_EQ(entries[1].name, "a.txt");

  auto stat = ask(Request(Request::Stat{"docs/a.txt"}));
  auto& entry = std::get<Response::Entry>(stat.response->body).entry;
  EXPECT_EQ(entry.name, "a.txt");
  EXPECT_EQ(entry.version.size, 5u);

  // 520 files against a search cap of 500: the answer holds 500 entries and says it is not
  // complete. The empty query matches every name.
  for (int i = 0; i < 520; ++i)
    write_file(share_ / "many" / fmt::format("n{}", i), "");
  auto found = ask(Request(Request::Search{"many", ""}));
  // Refers into `found`, which is assigned anew below, so the checks on it have to come first.
  auto& partial = std::get<Response::Found>(found.response->body);
  EXPECT_EQ(partial.entries.size(), 500u);
  EXPECT_FALSE(partial.complete);
  // The upper-case query finds the ".txt" names: case is ignored.
  found = ask(Request(Request::Search{"docs", "TXT"}));
  auto& whole = std::get<Response::Found>(found.response->body);
  EXPECT_TRUE(whole.complete);
  ASSERT_EQ(whole.entries.size(), 2u);
  EXPECT_EQ(whole.entries[0].name, "B.txt");
}

// A listing that cannot fit in one frame is answered with an Error, not a broken stream.
TEST(FitAnswer, ReplacesWhatDoesNotFitInOneFrame) {
  // 70'000 names of 240 bytes are 16,800,000 bytes, just over the 16,777,216 of a 16 MiB frame,
  // before any other field is counted.
  std::vector<proto::Entry> entries(70'000);
  for (auto& e : entries)
    e.name = std::string(240, 'x');
  auto big = fit_answer(Response(Response::Entries{entries}));
  ASSERT_TRUE(std::holds_alternative<Response::Error>(big.body));
  EXPECT_EQ(std::get<Response::Error>(big.body).text, kAnswerTooLarge);
  auto found = fit_answer(Response(Response::Found{entries, true}));
  EXPECT_TRUE(std::holds_alternative<Response::Error>(found.body));
  // 1000 such names are about 240 kB and must pass through unchanged.
  entries.resize(1000);
  auto small = fit_answer(Response(Response::Entries{entries}));
  EXPECT_EQ(std::get<Response::Entries>(small.body).entries.size(), 1000u);
}

// The announced length is cut to what the file has left: 5'000 bytes asked at 199'000 of 200'000
// give 1'000. The file counts as sent when offset plus announced length is exactly its size:
// 199'000 + 1'000 does, 10 + 100 does not, and neither does 300'000 + 0.
TEST_F(Session, ReadAnnouncesAndSendsTheRange) {
  const std::string whole = testing::pattern_bytes(200'000);
  struct Case {
    std::uint64_t offset;
    std::optional<std::uint64_t> len;
    std::uint64_t announced;
    bool recorded;
  };
  const Case cases[] = {
      {0, std::nullopt, 200'000, true},
      {150'000, std::nullopt, 50'000, true},
      {10, 100, 100, false},
      {199'000, 5'000, 1'000, true},
      {200'000, std::nullopt, 0, true},
      {300'000, 10, 0, false},
  };
  for (const auto& c : cases) {
    // The counters keep rising through the loop, so each case compares differences.
    auto files_before = activity_->files.load();
    auto bytes_before = activity_->bytes.load();
    auto a = ask(read("file.bin", c.offset, c.len));
    ASSERT_TRUE(a.result.has_value()) << a.result.error().text();
    EXPECT_EQ(std::get<Response::Data>(a.response->body).len, c.announced) << c.offset;
    // substr throws for a start past the end, as with offset 300'000, so an announced length of
    // zero is compared with an empty string instead.
    EXPECT_EQ(a.tail, c.announced ? whole.substr(c.offset, c.announced) : "") << c.offset;
    EXPECT_EQ(activity_->files.load() - files_before, c.recorded ? 1u : 0u) << c.offset;
    // Bytes count even for a partial range that does not count as a file.
    EXPECT_EQ(activity_->bytes.load() - bytes_before, c.announced) << c.offset;
  }
  auto empty = ask(read("empty", 0, std::nullopt));
  EXPECT_EQ(std::get<Response::Data>(empty.response->body).len, 0u);
  auto recent = recent_sent(*activity_);
  // The newest send comes first. An empty file read from 0 ends at its size at once, so it is
  // recorded.
  EXPECT_EQ(recent.front().path, "empty");
  // The peer's reading entry is gone once the reads are over.
  EXPECT_TRUE(activity_snapshot(*activity_).at(0).reading.empty());
}

// Size and time must both match exactly, down to one byte and one nanosecond. The mismatch is
// found before any content is sent, so the peer gets a plain Error answer.
TEST_F(Session, ReadRefusesAnotherVersion) {
  auto v = version_of("file.bin");
  auto wrong_size = ask(Request(Request::Read{"file.bin", 0, {}, v.size + 1, v.mtime_ns}));
  EXPECT_EQ(error_of(wrong_size), "file changed on the owner's computer");
  EXPECT_TRUE(wrong_size.tail.empty());
  auto wrong_time = ask(Request(Request::Read{"file.bin", 0, {}, v.size, v.mtime_ns + 1}));
  EXPECT_EQ(error_of(wrong_time), "file changed on the owner's computer");
}

TEST_F(Session, FileChangedWhileRead) {
  // Truncated after the Data frame: fewer bytes, then an error (the carrier resets the stream).
  auto truncated = ask(read("file.bin", 0, std::nullopt), [&](std::size_t n) {
    if (n == 1)
      ::truncate((share_ / "file.bin").c_str(), 1000);
  });
  // The Data frame has already promised 200'000 bytes, so no Error answer can follow it; the
  // failure is only in the result.
  ASSERT_FALSE(truncated.result.has_value());
  EXPECT_EQ(truncated.result.error().text(), "\"file.bin\" modified during transfer");
  EXPECT_EQ(truncated.tail.size(), 1000u);

  // Same length, new modification time: every byte is sent, then the error; nothing recorded.
  write_file(share_ / "touched.bin", testing::pattern_bytes(100'000));
  auto files_before = activity_->files.load();
  auto touched = ask(read("touched.bin", 0, std::nullopt), [&](std::size_t n) {
    if (n == 1)
      testing::set_mtime(share_ / "touched.bin", 1'000'000'000);
  });
  ASSERT_FALSE(touched.result.has_value());
  EXPECT_EQ(touched.result.error().text(), "\"touched.bin\" modified during transfer");
  // The length never gave the change away: it shows only when the modification time is compared
  // after the content.
  EXPECT_EQ(touched.tail.size(), 100'000u);
  EXPECT_EQ(activity_->files.load(), files_before);
}

// Holds back what is written until flush() (as a carrier that gathers writes into larger
// messages would); finish() passes nothing on, so only the Read's own flush can.
class HoldingWriter : public async::ByteWriter {
 public:
  // A written byte is in `held` until a successful flush moves it to `passed`, so the two together
  // are everything written.
  std::string passed;
  std::string held;
  std::size_t writes = 0;
  std::function<void(std::size_t)> on_write;
  // Success unless a test sets it.
  Result<> flush_result;

  async::Task<Result<>> write_all(std::span<const std::uint8_t> bytes) override {
    if (on_write)
      on_write(writes);
    ++writes;
    held.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    co_return Result<>{};
  }
  async::Task<Result<>> flush() override {
    // A refused flush moves nothing: the bytes stay in `held`.
    if (!flush_result)
      co_return flush_result;
    passed += held;
    held.clear();
    co_return Result<>{};
  }
  async::Task<Result<>> finish() override { co_return Result<>{}; }
};

// A Read passes every byte on before it ends, whether it succeeds or then finds the file
// changed; a failing flush is the Read's error.
TEST_F(Session, ReadFlushesWhatTheWriterHoldsBack) {
  const std::string whole = testing::pattern_bytes(200'000);
  {
    HoldingWriter out;
    auto result = run(handle_share_request(read("file.bin", 0, std::nullopt), out, context_));
    ASSERT_TRUE(result.has_value()) << result.error().text();
    EXPECT_TRUE(out.held.empty());
    // `passed` is a string, while the decoder takes unsigned bytes.
    auto frame = proto::decode_frame<Response>(
        std::span(reinterpret_cast<const std::uint8_t*>(out.passed.data()), out.passed.size()));
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(out.passed.substr(frame->frame_size), whole);
  }
  {
    HoldingWriter out;
    out.on_write = [&](std::size_t n) {
      if (n == 1)
        ::truncate((share_ / "file.bin").c_str(), 1000);
    };
    auto result = run(handle_share_request(read("file.bin", 0, std::nullopt), out, context_));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), "\"file.bin\" modified during transfer");
    // Empty although the read failed: the flush must run on the error path too, or the peer would
    // miss bytes already written.
    EXPECT_TRUE(out.held.empty());
    // 1000 bytes of content, the frame header and the encoded Data, which still announces 200'000
    // because it was made before the file was cut.
    EXPECT_EQ(out.passed.size(),
              1000u + proto::kFrameHeaderSize +
                  proto::encode_response(Response(Response::Data{200'000})).size());
  }
  {
    // The block above left the file at 1000 bytes. It is restored before `read` takes its version,
    // so the flush is the only thing that fails.
    write_file(share_ / "file.bin", whole);
    HoldingWriter out;
    out.flush_result = fail("flush refused");
    auto files_before = activity_->files.load();
    auto result = run(handle_share_request(read("file.bin", 0, std::nullopt), out, context_));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), "flush refused");
    // A file whose last bytes could not be passed on is not counted as sent.
    EXPECT_EQ(activity_->files.load(), files_before);
  }
}

TEST(LogEscape, EscapesWhatATerminalWouldObey) {
  EXPECT_EQ(log_escape("plain/path é"), "plain/path é");
  EXPECT_EQ(log_escape("a\nb\x1b[31m"), "a\\nb\\u{1b}[31m");
  EXPECT_EQ(log_escape("q\"\\"), "q\\\"\\\\");
}

// A peer's text reaches a log line whole only up to kLogTextLimit bytes: a request of one frame
// (up to 16 MiB, five times as long once escaped) must not become a log line of that size.
TEST(LogEscape, LongTextsAreCut) {
  // The limit is inclusive: a text of exactly this length gets no ending.
  const std::string exact(kLogTextLimit, 'a');
  EXPECT_EQ(log_escape(exact), exact);

  const std::string huge(16 * 1024 * 1024, '\x1b');
  auto line = log_escape(huge);
  // Each escape byte becomes six characters, so the kept part is at most 6 * kLogTextLimit; the
  // rest of the bound leaves room for the ending.
  EXPECT_LT(line.size(), 8 * kLogTextLimit);
  EXPECT_TRUE(line.starts_with("\\u{1b}\\u{1b}")) << line.substr(0, 40);
  // The ending is an ellipsis in UTF-8 and the size of the original text, 16 * 1024 * 1024 bytes,
  // not of the escaped one.
  EXPECT_TRUE(line.ends_with("\xe2\x80\xa6 (16777216 bytes)")) << line.substr(line.size() - 40);

  // The cut never splits a character: "\xc3\xa9" straddling the limit is left out whole.
  std::string accented(kLogTextLimit - 1, 'b');
  // The first byte of the character is the last one within the limit and its second byte falls
  // outside. The whole text is kLogTextLimit + 5 bytes.
  accented += "\xc3\xa9tail";
  auto cut = log_escape(accented);
  EXPECT_EQ(cut, std::string(kLogTextLimit - 1, 'b') + "\xe2\x80\xa6 (" +
                     std::to_string(accented.size()) + " bytes)");
}

}  // namespace
}  // namespace ombrik::engine

namespace ombrik::engine {
namespace {

// Family requests name a share that must be visible to the member; its root is opened once per
// connection, and a share that passed the check joins the connection's used set.
TEST(FamilySessionTest, VisibilityRootCacheAndUsedShares) {
  TempDir dir;
  write_file(dir / "visible" / "f.txt", "f");
  const std::string member(64, 'a');
  Registry registry = default_registry();
  registry.families = {Family{"Home", "G1", false, {Member{"Laptop", member, {}, {}, 0, false}}}};
  // "hid" has the same working folder as "vis", so only its visibility flag can refuse it. "gone"
  // is visible but its folder was never created.
  registry.shares = {Share{"vis", "Visible", dir / "visible", 1, true, {}},
                     Share{"hid", "Hidden", dir / "visible", 1, false, {}},
                     Share{"gone", "Gone", dir / "missing", 1, true, {}}};
  FamilySession session;
  session.node = member;
  // The root cache and the used set are shared by all requests of this session, as over one
  // connection.
  session.roots = std::make_shared<RootCache>();
  session.used = std::make_shared<UsedShares>();
  session.state = new_host_state(registry);
  session.activity = std::make_shared<Activity>();

  // The text is empty both for an ordinary answer and for no answer at all; `result` tells these
  // apart.
  auto ask = [&](std::string share, Request request) {
    CollectingWriter out;
    auto result = run(share_session_family(request, share, session, out));
    std::string text;
    if (auto frame = proto::decode_frame<Response>(out.data)) {
      if (auto* e = std::get_if<Response::Error>(&frame->message.body))
        text = e->text;
    }
    return std::pair{result, text};
  };
  // A share that is not visible and one that does not exist get the same answer, so a member
  // cannot learn which ids exist.
  for (const char* share : {"hid", "nope"}) {
    auto [result, text] = ask(share, Request(Request::List{""}));
    EXPECT_TRUE(result.has_value());
    EXPECT_EQ(text, "share not visible to the family");
  }
  // A refused share must not join the used set.
  EXPECT_TRUE(session.used->ids.empty());

  EXPECT_TRUE(ask("vis", Request(Request::List{""})).first.has_value());
  // Kept to show that the second request finds the same root in the cache and does not replace it.
  auto first_root = session.roots->roots.at("vis");
  EXPECT_TRUE(ask("vis", Request(Request::Stat{"f.txt"})).first.has_value());
  EXPECT_EQ(session.roots->roots.at("vis"), first_root);

  // A visible share whose folder cannot be opened: no answer, but it was used.
  auto [result, text] = ask("gone", Request(Request::List{""}));
  EXPECT_FALSE(result.has_value());
  EXPECT_TRUE(text.empty());
  // "gone" is here although its root failed to open: a share is marked as used after the
  // visibility check and whether or not opening succeeds.
  EXPECT_EQ(session.used->ids, (std::set<std::string>{"gone", "vis"}));
}

}  // namespace
}  // namespace ombrik::engine
