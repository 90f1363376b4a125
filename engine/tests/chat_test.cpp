// The chat store in memory and in "messages.json", and its delivery to a member running as
// another process (family_fixture.hpp).
#include "engine/chat.hpp"

#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <latch>
#include <thread>

#include "engine/tests/family_fixture.hpp"
#include "platform/base/time.hpp"
#include "platform/base/unique_fd.hpp"

namespace ombrik::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using proto::Request;
using testing::run;

const std::string kOwn(64, 'a'), kB(64, 'b'), kC(64, 'c');

class Chat : public ::testing::Test {
 protected:
  fs::path file() const { return dir_ / "messages.json"; }
  std::shared_ptr<ChatStore> load() { return load_chat_messages(file()); }
  std::vector<Msg> msgs(const ChatStore& store) { return chat_list_messages(store, 0)->msgs; }

  testing::TempDir dir_;
};

TEST_F(Chat, SendingRules) {
  const std::vector<std::string> group{kOwn, kB, kC};
  struct Case {
    const char* what;
    std::vector<std::string> members;
    std::optional<std::string> to;
    std::string text;
    ChatSendResult result;
    std::vector<std::string> pending;
    std::string stored;
  };
  const std::string longest(kChatTextLimit, 'x');
  const Case cases[] = {
      {"to the group, trimmed",
       group,
       {},
       " \n hi there\t",
       ChatSendResult::kStored,
       {kB, kC},
       "hi there"},
      {"private", group, kC, "psst", ChatSendResult::kStored, {kC}, "psst"},
      {"16,384 bytes after trimming",
       group,
       {},
       "  " + longest + "\n",
       ChatSendResult::kStored,
       {kB, kC},
       longest},
      {"16,385 bytes", group, {}, longest + "y", ChatSendResult::kTextRejected, {}, ""},
      {"only white space", group, {}, " \r\n\t\u2028 ", ChatSendResult::kTextRejected, {}, ""},
      {"a group of this computer alone", {kOwn}, {}, "hi", ChatSendResult::kNoRecipient, {}, ""},
      {"privately to this computer", group, kOwn, "hi", ChatSendResult::kNoRecipient, {}, ""},
      {"privately to a stranger",
       group,
       std::string(64, 'f'),
       "hi",
       ChatSendResult::kNoRecipient,
       {},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(file());
    auto store = load();
    std::optional<std::string_view> to;
    if (c.to)
      to = *c.to;
    const auto before = now_secs();
    EXPECT_EQ(chat_send_message(*store, "G1", c.members, kOwn, to, c.text), c.result);
    auto stored = msgs(*store);
    if (c.result != ChatSendResult::kStored) {
      EXPECT_TRUE(stored.empty());
      EXPECT_EQ(store->rev(), 1u);
      EXPECT_FALSE(fs::exists(file()));
      continue;
    }
    ASSERT_EQ(stored.size(), 1u);
    const Msg& m = stored[0];
    EXPECT_EQ(m.from, "");
    EXPECT_EQ(m.group, "G1");
    EXPECT_EQ(m.with, c.to.value_or(""));
    EXPECT_EQ(m.text, c.stored);
    EXPECT_EQ(m.pending, c.pending);
    EXPECT_TRUE(m.read);
    EXPECT_GE(m.at, before);
    EXPECT_GE(m.id / 1'000'000, before);
    EXPECT_EQ(msgs(*load()), stored);  // saved as it is held
  }
}

TEST_F(Chat, RevisionsReadingAndReceiving) {
  auto store = load();
  auto first = chat_list_messages(*store, 0);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->rev, 1u);
  EXPECT_TRUE(first->msgs.empty());
  EXPECT_FALSE(chat_list_messages(*store, 1).has_value());

  const auto now = now_secs();
  using enum ChatReceiveResult;
  EXPECT_EQ(chat_receive(*store, kB, Request::Chat{10, "G1", false, " group ", now + 3600}),
            kStored);
  EXPECT_EQ(chat_receive(*store, kB, Request::Chat{11, "G1", true, "private", 5}), kStored);
  // The same sender and id again is not stored again; another sender with that id is.
  EXPECT_EQ(chat_receive(*store, kB, Request::Chat{10, "G1", false, "again", 1}), kAlreadyStored);
  EXPECT_EQ(chat_receive(*store, kC, Request::Chat{10, "G1", false, "other", 1}), kStored);
  EXPECT_EQ(store->rev(), 4u);
  auto listing = chat_list_messages(*store, 1);
  ASSERT_TRUE(listing.has_value());
  EXPECT_EQ(listing->rev, 4u);
  ASSERT_EQ(listing->msgs.size(), 3u);
  const Msg& group = listing->msgs[0];
  EXPECT_EQ(group.from, kB);
  EXPECT_EQ(group.with, "");
  EXPECT_EQ(group.text, " group ");  // as received
  EXPECT_GE(group.at, now);          // a time in the future is capped at the local clock
  EXPECT_LE(group.at, now_secs());
  EXPECT_FALSE(group.read);
  EXPECT_EQ(listing->msgs[1].with, kB);
  EXPECT_EQ(listing->msgs[1].at, 5u);
  EXPECT_EQ(chat_unread_count(*store), 3u);

  // Marking the group read leaves the private conversation with its member unread.
  chat_mark_read(*store, "G1");
  EXPECT_EQ(store->rev(), 5u);
  EXPECT_EQ(chat_unread_count(*store), 1u);
  chat_mark_read(*store, "G1");  // nothing unread there: no save
  chat_mark_read(*store, "nobody");
  EXPECT_EQ(store->rev(), 5u);
  chat_mark_read(*store, kB);
  EXPECT_EQ(chat_unread_count(*store), 0u);

  // A new load starts at revision 1 again with what was saved.
  auto again = load();
  EXPECT_EQ(again->rev(), 1u);
  EXPECT_EQ(msgs(*again), msgs(*store));
}

TEST_F(Chat, TheLimitDropsTheOldestAtASave) {
  std::vector<Msg> full;
  for (std::uint64_t i = 0; i < kChatLimit; ++i)
    full.push_back(Msg{i, "", "G1", "", "m", 1, {kB}, true});
  testing::write_file(file(), write_chat_json(full));
  auto store = load();
  EXPECT_EQ(msgs(*store).size(), kChatLimit);
  EXPECT_EQ(chat_send_message(*store, "G1", {kB}, kOwn, {}, "newest"), ChatSendResult::kStored);
  auto kept = msgs(*store);
  ASSERT_EQ(kept.size(), kChatLimit);
  EXPECT_EQ(kept.front().id, 1u);  // the oldest went, pending or not
  EXPECT_EQ(kept.back().text, "newest");
  EXPECT_EQ(msgs(*load()).size(), kChatLimit);
}

TEST(ChatFile, GoldenText) {
  const std::vector<Msg> msgs{
      Msg{1700000000000001, "", "FAM-1", "", "line\n\"quoted\" \\ é", 1700000000, {kB, kC}, true},
      Msg{1700000000000002, kB, "FAM-1", kB, "hi", 1700000001, {}, false},
  };
  const std::string golden =
      "[{\"id\":1700000000000001,\"from\":\"\",\"group\":\"FAM-1\",\"with\":\"\","
      "\"text\":\"line\\n\\\"quoted\\\" \\\\ é\",\"at\":1700000000,\"pending\":[\"" +
      kB + "\",\"" + kC +
      "\"],\"read\":true},"
      "{\"id\":1700000000000002,\"from\":\"" +
      kB + "\",\"group\":\"FAM-1\",\"with\":\"" + kB +
      "\",\"text\":\"hi\",\"at\":1700000001,\"read\":false}]";
  EXPECT_EQ(write_chat_json(msgs), golden);
  auto back = read_chat_json(golden);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, msgs);
  EXPECT_EQ(write_chat_json({}), "[]");
}

TEST(ChatFile, ReadingRules) {
  const std::string base = R"("id":1,"from":"","group":"G","with":"","text":"t","at":2)";
  struct Case {
    std::string text;
    bool reads;
  };
  const Case cases[] = {
      {"[{" + base + "}]", true},
      {"[{" + base + R"(,"pending":["x"],"read":true,"extra":{"a":[1]}}] )" + "\r\n\t", true},
      {R"([{"id":1,"from":"","group":"G","with":"","text":"t"}])", false},  // no "at"
      {"[{" + base + R"(,"id":3}])", false},                                // a key twice
      {"[{" + base + R"(,"pending":null}])", false},
      {"[{" + base + R"(,"read":null}])", false},
      {R"([{"id":-1,"from":"","group":"G","with":"","text":"t","at":2}])", false},
      {R"([{"id":1.5,"from":"","group":"G","with":"","text":"t","at":2}])", false},
      {R"([{"id":1,"from":7,"group":"G","with":"","text":"t","at":2}])", false},
      {"[{" + base + "}] x", false},
      {"{" + base + "}", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto read = read_chat_json(c.text);
    EXPECT_EQ(read.has_value(), c.reads) << c.text;
  }
  auto defaults = read_chat_json("[{" + base + "}]");
  EXPECT_TRUE(defaults->at(0).pending.empty());
  EXPECT_FALSE(defaults->at(0).read);
}

// A file that exists but does not read is moved aside before anything replaces it.
TEST_F(Chat, ADamagedFileIsKeptAside) {
  testing::write_file(file(), "[{\"id\":1,\"from\":\"\"");
  auto store = load();
  EXPECT_TRUE(msgs(*store).empty());
  EXPECT_FALSE(fs::exists(file()));
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(dir_.path())) {
    if (e.path().filename().string().starts_with("messages.json.damaged-"))
      aside.push_back(e.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(testing::read_file(aside[0]), "[{\"id\":1,\"from\":\"\"");

  EXPECT_EQ(chat_send_message(*store, "G1", {kB}, kOwn, {}, "fresh"), ChatSendResult::kStored);
  EXPECT_EQ(msgs(*load()).size(), 1u);
  EXPECT_EQ(testing::read_file(aside[0]), "[{\"id\":1,\"from\":\"\"");

  // A second damaged file in the same second does not replace the first copy.
  testing::write_file(file(), "not json");
  load();
  std::size_t copies = 0;
  for (const auto& e : fs::directory_iterator(dir_.path()))
    copies += e.path().filename().string().starts_with("messages.json.damaged-") ? 1 : 0;
  EXPECT_EQ(copies, 2u);
}

// A save that fails keeps the new state in memory and the old file in place.
TEST_F(Chat, AFailedSaveKeepsMemoryAndTheOldFile) {
  auto store = load();
  ASSERT_EQ(chat_send_message(*store, "G1", {kB}, kOwn, {}, "kept"), ChatSendResult::kStored);
  const std::string saved = testing::read_file(file());
  fs::create_directories(dir_ / "messages.json.tmp");  // the temporary file cannot be created
  EXPECT_EQ(chat_send_message(*store, "G1", {kB}, kOwn, {}, "lost"), ChatSendResult::kStored);
  EXPECT_EQ(msgs(*store).size(), 2u);
  EXPECT_EQ(store->rev(), 3u);
  EXPECT_EQ(testing::read_file(file()), saved);
}

// Runs `body` on a thread of its own on which renameat2 with RENAME_NOREPLACE fails with
// EINVAL, as on file systems that refuse that flag, and, when `refuse_links`, link and linkat
// fail with EPERM, as on file systems without hard links. The filter binds that thread alone.
// False when the system takes no filter.
bool on_limited_thread(bool refuse_links, const std::function<void()>& body) {
#if defined(__x86_64__)
  constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
  constexpr std::uint32_t kArch = 0;
#endif
  if (kArch == 0)
    return false;
  constexpr std::uint32_t kAllow = SECCOMP_RET_ALLOW;
  const std::uint32_t link_answer = refuse_links ? SECCOMP_RET_ERRNO | EPERM : kAllow;
#ifdef __NR_link
  constexpr std::uint32_t kLink = __NR_link;
#else
  constexpr std::uint32_t kLink = __NR_linkat;
#endif
  // The filter reads the call's number at offset 0, its architecture at 4 and argument i at
  // 16 + 8 i (the low half first).
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 4),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, kAllow),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 16 + 8 * 4),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, RENAME_NOREPLACE, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kLink, 1, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_linkat, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, link_answer),
      BPF_STMT(BPF_RET | BPF_K, kAllow),
  };
  sock_fprog fprog{static_cast<unsigned short>(std::size(program)), program};
  bool filtered = false;
  std::thread thread([&] {
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &fprog) != 0)
      return;
    filtered = true;
    body();
  });
  thread.join();
  return filtered;
}

std::vector<fs::path> damaged_copies(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("messages.json.damaged-"))
      out.push_back(e.path());
  }
  return out;
}

// A received message is confirmed only once the file holds it. Where the file system refuses
// the no-replace rename, a damaged file is moved aside by a link; where nothing can move it, or
// the file cannot be written, the message is not confirmed, and the sender's next try is, once
// a save succeeds.
TEST_F(Chat, ReceivedOnlyWhenSaved) {
  using enum ChatReceiveResult;
  struct Case {
    const char* what;
    bool damaged;       // the file does not read at the load
    bool refuse_links;  // no link either
    bool block_temp;    // the temporary file cannot be created
    ChatReceiveResult first;
  };
  const Case cases[] = {
      {"damaged file, no-replace flag refused", true, false, false, kStored},
      {"damaged file that cannot be moved", true, true, false, kNotSaved},
      {"temporary file blocked", false, false, true, kNotSaved},
  };
  const Request::Chat message{7, "G1", false, "hello", 1};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    const fs::path path = dir / "messages.json";
    const std::string before = c.damaged ? "not json" : "[]";
    testing::write_file(path, before);
    if (c.block_temp)
      fs::create_directories(dir / "messages.json.tmp");
    std::shared_ptr<ChatStore> store;
    ChatReceiveResult first = kStored;
    ASSERT_TRUE(on_limited_thread(c.refuse_links, [&] {
      store = load_chat_messages(path);
      first = chat_receive(*store, kB, message);
    })) << "no seccomp filter on this system";
    EXPECT_EQ(first, c.first);
    if (first == kNotSaved) {
      EXPECT_EQ(testing::read_file(path), before);
      // The sender tries again once the file can be written.
      fs::remove(dir / "messages.json.tmp");
      EXPECT_EQ(chat_receive(*store, kB, message), kAlreadyStored);
    }
    auto saved = read_chat_json(testing::read_file(path));
    ASSERT_TRUE(saved.has_value()) << saved.error().text();
    ASSERT_EQ(saved->size(), 1u);
    EXPECT_EQ(saved->at(0).text, "hello");
    auto aside = damaged_copies(dir.path());
    ASSERT_EQ(aside.size(), c.damaged ? 1u : 0u);
    if (c.damaged) {
      EXPECT_EQ(testing::read_file(aside[0]), before);
    }
  }
}

// Messages that arrive while a save runs share the next save, and each receiver returns only
// once the file holds its message. The store holds 2,000 messages of 16 KiB, so that every save
// writes 32 MB and the receivers overlap.
TEST_F(Chat, MessagesArrivingDuringASaveShareTheNext) {
  std::vector<Msg> held;
  const std::string text(kChatTextLimit, 'x');
  for (std::uint64_t i = 0; i < 2000; ++i)
    held.push_back(Msg{i, kC, "G1", "", text, 1, {}, true});
  testing::write_file(file(), write_chat_json(held));
  auto store = load();

  // Every save creates the temporary file and renames it over "messages.json"; the creations
  // between the renames keep the queue from merging them into one event.
  UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  ASSERT_TRUE(watch.valid());
  ASSERT_GE(::inotify_add_watch(watch.get(), dir_.path().c_str(), IN_CREATE | IN_MOVED_TO), 0);

  constexpr int kSenders = 12;
  std::vector<std::thread> threads;
  std::latch start(kSenders);
  std::vector<int> held_by_file(kSenders, 0);
  for (int i = 0; i < kSenders; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      const Request::Chat chat{static_cast<std::uint64_t>(100 + i), "G1", false, "m", 1};
      EXPECT_EQ(chat_receive(*store, kB, chat), ChatReceiveResult::kStored);
      auto saved = read_chat_json(testing::read_file(file()));
      held_by_file[i] = saved && std::any_of(saved->begin(), saved->end(), [&](const Msg& m) {
                          return m.from == kB && m.id == chat.id;
                        });
    });
  }
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(held_by_file, std::vector<int>(kSenders, 1));

  int saves = 0;
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const auto n = ::read(watch.get(), buffer, sizeof buffer);
    if (n <= 0)
      break;
    for (char* at = buffer; at < buffer + n;) {
      auto* event = reinterpret_cast<inotify_event*>(at);
      if ((event->mask & IN_MOVED_TO) != 0 && event->len > 0 &&
          std::string_view(event->name) == "messages.json")
        ++saves;
      at += sizeof(inotify_event) + event->len;
    }
  }
  EXPECT_GE(saves, 1);
  EXPECT_LT(saves, kSenders);
  EXPECT_EQ(msgs(*load()).size(), 2000u + kSenders);
}

// Deliveries to a member running as another process.
class ChatDelivery : public testing::FamilyFixture {
 protected:
  std::shared_ptr<ChatStore> member_store() {
    fs::create_directories(dir_ / "member");
    return load_chat_messages(dir_ / "member" / "messages.json");
  }
  void send(ChatStore& store, std::string group, std::string text) {
    ASSERT_EQ(chat_send_message(store, group, {member_node_, host_node_}, member_node_, {}, text),
              ChatSendResult::kStored);
  }
  std::vector<std::string> chat_lines(std::size_t n) {
    std::vector<std::string> out;
    while (out.size() < n) {
      auto line = host_->line(10s);
      if (!line)
        break;
      if (line->starts_with("chat "))
        out.push_back(*line);
    }
    return out;
  }
};

// The member refuses the second of three messages: the first is confirmed, the second and the
// third still wait for it.
TEST_F(ChatDelivery, StopsAtTheFirstError) {
  start_host();
  auto store = member_store();
  send(*store, "G1", "one");
  send(*store, "G2", "two");  // the host does not count the sender in G2
  send(*store, "G1", "three");
  auto connection = connect(member_);
  auto delivered = run(chat_deliver(store, host_node_, connection));
  ASSERT_FALSE(delivered.has_value());
  EXPECT_EQ(delivered.error().text(), "not a member of this group");
  auto held = chat_list_messages(*store, 0)->msgs;
  ASSERT_EQ(held.size(), 3u);
  EXPECT_TRUE(held[0].pending.empty());
  EXPECT_EQ(held[1].pending, std::vector<std::string>{host_node_});
  EXPECT_EQ(held[2].pending, std::vector<std::string>{host_node_});
  EXPECT_EQ(chat_pending(*store), std::set<std::string>{host_node_});
  EXPECT_EQ(chat_lines(1), std::vector<std::string>{"chat " + std::to_string(held[0].id) + " new"});
  // Confirmed as the file keeps it too.
  EXPECT_TRUE(chat_list_messages(*member_store(), 0)->msgs[0].pending.empty());
}

// Two deliveries to one member started together: one exchange, each message sent once.
TEST_F(ChatDelivery, TwoDeliveriesMakeOneExchange) {
  start_host({"--chat-delay-ms", "200"});
  auto store = member_store();
  for (const char* text : {"one", "two", "three"})
    send(*store, "G1", text);
  auto connection = connect(member_);
  auto deliver = [&] { return run(chat_deliver(store, host_node_, connection)); };
  auto a = std::async(std::launch::async, deliver);
  auto b = std::async(std::launch::async, deliver);
  auto ra = a.get();
  auto rb = b.get();
  EXPECT_TRUE(ra.has_value()) << ra.error().text();
  EXPECT_TRUE(rb.has_value()) << rb.error().text();
  EXPECT_TRUE(chat_pending(*store).empty());
  auto lines = chat_lines(3);
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& line : lines)
    EXPECT_TRUE(line.ends_with(" new")) << line;
  EXPECT_FALSE(host_->line(500ms).has_value());  // nothing sent twice
  // With nothing pending a delivery sends nothing and succeeds.
  EXPECT_TRUE(run(chat_deliver(store, host_node_, connection)).has_value());
}

// The host stores a message before it confirms it: killed right after Received, it has the
// message when it starts again.
TEST_F(ChatDelivery, AHostKilledAfterReceivedKeepsTheMessage) {
  start_host();
  auto connection = connect(member_);
  const Request::Chat chat{123456, "G1", false, "durable", 1};
  ASSERT_TRUE(run(guest_send_chat(connection, chat)).has_value());
  host_->kill();
  auto kept = chat_list_messages(*load_chat_messages(host_data_ / "messages.json"), 0)->msgs;
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].id, 123456u);
  EXPECT_EQ(kept[0].from, member_node_);

  start_host();
  auto again = connect(member_);
  ASSERT_TRUE(run(guest_send_chat(again, chat)).has_value());
  EXPECT_EQ(chat_lines(1), std::vector<std::string>{"chat 123456 known"});
}

}  // namespace
}  // namespace ombrik::engine
