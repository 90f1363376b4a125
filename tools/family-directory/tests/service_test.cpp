// The family directory stand-in: its API and refusals, step by step through one service, and the
// program over HTTP: its limits, and its groups kept across a kill and a restart.
#include "tools/family-directory/service.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "desktop/family/commands.hpp"
#include "desktop/records/directory.hpp"
#include "desktop/testing/process.hpp"
#include "engine/tests/temp_dir.hpp"
#include "platform/http/client.hpp"

namespace ombrik::directory {
namespace {

using engine::testing::TempDir;
using engine::testing::write_file;

// Each id is 64 characters from the lowercase hex digits, so it passes the service's check on
// `machine`. In the first test kA creates the group and is its organizer, kB joins it, and kC is
// refused every time.
const std::string kA(64, 'a'), kB(64, 'b'), kC(64, 'c');
// A fixed time, handed to the service with each call, makes the expiry steps exact: an invitation
// made at kNow with a life of 100 seconds ends at kNow + 100, and no test has to wait for it.
constexpr std::uint64_t kNow = 1'700'000'000;

std::string body(json::Value v) {
  return json::to_text(v);
}

// One service lives through the whole test, and the lambdas below hold references to it and to the
// codes it gave out, so every call sees the state left by the calls before it.
TEST(DirectoryService, ApiAndRefusals) {
  TempDir dir;
  auto opened = Service::open({.state_file = dir / "state.db",
                               .credential = "s3cret",
                               .invite_ttl_secs = 100,
                               .link_base = "https://x.invalid/join"});
  // The ASSERT must come before `*opened`, which has no value to give when opening failed.
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  Service& service = *opened;

  auto create = service.handle("family/create",
                               body({{"key", "s3cret"},
                                     {"machine", kA},
                                     {"me", "Anna"},
                                     {"name", "Home"},
                                     {"relays", {"r"}}}),
                               kNow);
  ASSERT_EQ(create.status, 200) << create.body;
  // The answer is read with the desktop's own parser, so a reply that the client could not read
  // fails here even when its status is 200.
  auto group = desktop::deserialize_directory(create.body);
  ASSERT_TRUE(group.has_value());
  ASSERT_TRUE(group->key.has_value());
  // The key is 32 bytes, and two hex digits for each make 64 characters.
  EXPECT_EQ(group->key->size(), 64u);
  EXPECT_TRUE(group->organizer);
  ASSERT_EQ(group->members.size(), 1u);
  EXPECT_EQ(group->members[0].relays, std::vector<std::string>{"r"});
  // Both are kept for the later calls: the code names the group in join, invite and remove, while
  // the key alone finds it in members and leave.
  const std::string code = group->code;
  const std::string key = *group->key;

  // The machine and the credential are parameters so that each can be wrong while the other is
  // right. The invited name is fixed, so the step that withdraws an invitation can refer to it as
  // "Bob".
  auto invite = [&](std::string machine, std::string credential, json::Value email) {
    return service.handle("family/invite",
                          body({{"email", email},
                                {"family", code},
                                {"key", credential},
                                {"machine", machine},
                                {"name", "Bob"}}),
                          kNow);
  };
  // This invitation gives an e-mail address and the next one gives null. No mail is ever sent, so
  // the first answer must carry `mail_error` and the second must not.
  auto made = invite(kA, "s3cret", "bob@x.invalid");
  ASSERT_EQ(made.status, 200) << made.body;
  auto codes = desktop::deserialize_codes(made.body);
  ASSERT_TRUE(codes.has_value());
  EXPECT_TRUE(codes->mail_error.has_value());
  EXPECT_TRUE(codes->link.ends_with("#" + code + "/" + codes->invite)) << codes->link;
  // The link is run through the parser the desktop uses for what a user enters when joining: the
  // part after "#" must come back as the same family code and invitation code.
  EXPECT_EQ(desktop::family::parse_join_input(codes->link),
            (std::pair<std::string, std::string>{code, codes->invite}));
  // The second invitation is left open when kB joins with the first. The steps need it for a join
  // after the expiry and for a member that joins again with an invitation it did not use before.
  auto second = desktop::deserialize_codes(invite(kA, "s3cret", nullptr).body);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->mail_error.has_value());

  // `at` is the service's time for the call, so the same invitation can be tried before and after
  // its end. No "key" is sent, which leaves the invitation code as the only thing that can let the
  // machine in.
  auto join = [&](std::string machine, std::string invite_code, std::uint64_t at) {
    return service.handle("family/join",
                          body({{"family", code},
                                {"invite", invite_code},
                                {"machine", machine},
                                {"relays", json::Value::array()}}),
                          at);
  };
  // The invitation is empty here, so the answer depends on the group's key alone.
  auto join_with_key = [&](std::string machine, std::string group_key) {
    return service.handle("family/join",
                          body({{"family", code},
                                {"invite", ""},
                                {"key", group_key},
                                {"machine", machine},
                                {"relays", json::Value::array()}}),
                          kNow + 2);
  };
  // No family code is sent: the group is found by its key, and only then is the machine looked for
  // among its members. That is why a wrong key and a non-member get different refusals.
  auto members = [&](std::string machine, std::string group_key) {
    return service.handle("family/members",
                          body({{"key", group_key},
                                {"machine", machine},
                                {"relays", json::Value::array()},
                                {"shares", {"s1"}}}),
                          kNow);
  };
  // Both fields are always sent, and an empty string counts as not given: remove(kA, kB, "")
  // removes a member, remove(kA, "", "Bob") withdraws an invitation, and filling both is refused
  // with 400.
  auto remove = [&](std::string machine, std::string member, std::string invite_name) {
    return service.handle("family/remove",
                          body({{"family", code},
                                {"invite", invite_name},
                                {"key", "s3cret"},
                                {"machine", machine},
                                {"member", member}}),
                          kNow);
  };

  // The request is a function, not a finished reply, because it must run when its turn comes in
  // the loop. Replies computed while the table is built could not be traced to their step.
  struct Step {
    const char* name;
    std::function<Reply()> send;
    int status;
    std::string text;         // the refusal's text, when not empty
    std::string absent = {};  // what the answer must not show, when not empty
  };
  // The rows are a script and their order matters: kB must join before the rows that treat it as a
  // member, and the organizer must leave last, as this ends the group. Time may step back between
  // rows, since `now` comes with each call. The join at kNow + 100 is refused, so the end itself
  // is already too late, yet the same invitation still works in a later row at kNow + 2.
  const std::vector<Step> steps = {
      {"a wrong credential",
       [&] {
         // All the other fields are valid, so the refusal can only come from the credential.
         return service.handle("family/create",
                               body({{"key", "nope"},
                                     {"machine", kA},
                                     {"me", "A"},
                                     {"name", "N"},
                                     {"relays", json::Value::array()}}),
                               kNow);
       },
       403, "invalid service credential"},
      {"a machine that is not 64 lowercase hex",
       [&] {
         // The length is right and the characters are hex digits; only the upper case is wrong.
         // The credential is correct, so the answer is the 400 for the format and not a 403.
         return service.handle("family/create",
                               body({{"key", "s3cret"},
                                     {"machine", std::string(64, 'A')},
                                     {"me", "A"},
                                     {"name", "N"},
                                     {"relays", json::Value::array()}}),
                               kNow);
       },
       400, "`machine` must be 64 lowercase hexadecimal characters"},
      {"a missing field", [&] { return service.handle("family/leave", "{}", kNow); }, 400,
       "missing or invalid field `key`"},
      {"invalid JSON", [&] { return service.handle("family/leave", "{", kNow); }, 400, ""},
      {"an unknown path", [&] { return service.handle("family/other", "{}", kNow); }, 404, ""},
      {"an invitation by another member", [&] { return invite(kB, "s3cret", nullptr); }, 403,
       "only the organizer can invite or remove members"},
      {"an invitation without the credential", [&] { return invite(kA, "", nullptr); }, 403,
       "invalid service credential"},
      {"a join with an unknown invitation", [&] { return join(kB, "NOPE-NOPE", kNow); }, 403,
       "unknown family group or invitation"},
      {"a join after the expiry", [&] { return join(kC, second->invite, kNow + 100); }, 403,
       "this invitation has expired"},
      {"a join", [&] { return join(kB, codes->invite, kNow + 1); }, 200, ""},
      {"the same invitation again", [&] { return join(kC, codes->invite, kNow + 1); }, 403,
       "unknown family group or invitation"},
      // Node ids are no secret: a member's id alone gets nobody the group's key.
      {"a member's node id with a made-up invitation",
       [&] { return join(kB, "NOPE-NOPE", kNow + 2); }, 403, "unknown family group or invitation"},
      {"the organizer's node id with no invitation", [&] { return join(kA, "", kNow + 2); }, 403,
       "unknown family group or invitation"},
      {"a member's node id with a wrong key",
       [&] { return join_with_key(kB, std::string(64, '0')); }, 403,
       "unknown family group or invitation"},
      {"a member's node id with an expired invitation",
       [&] { return join(kB, second->invite, kNow + 100); }, 403,
       "unknown family group or invitation"},
      // What the member itself holds lets it join again (a retry whose answer was lost).
      {"the member again with its own invitation",
       [&] { return join(kB, codes->invite, kNow + 2); }, 200, "", codes->invite},
      {"the member again with an open invitation",
       [&] { return join(kB, second->invite, kNow + 2); }, 200, ""},
      {"the organizer again with the group's key", [&] { return join_with_key(kA, key); }, 200, "",
       codes->invite},
      {"members from a non-member", [&] { return members(kC, key); }, 403,
       "this computer is not a member of this family group"},
      {"members with an unknown key", [&] { return members(kB, std::string(64, '0')); }, 403,
       "unknown family group key"},
      {"members", [&] { return members(kB, key); }, 200, ""},
      {"a removal by a member", [&] { return remove(kB, kA, ""); }, 403,
       "only the organizer can invite or remove members"},
      {"a removal naming both", [&] { return remove(kA, kB, "Bob"); }, 400,
       "exactly one of `member` and `invite` must be given"},
      {"an invitation withdrawn", [&] { return remove(kA, "", "Bob"); }, 204, ""},
      {"a member removed", [&] { return remove(kA, kB, ""); }, 204, ""},
      {"members from the removed one", [&] { return members(kB, key); }, 403,
       "this computer is not a member of this family group"},
      {"the organizer leaves",
       [&] {
         // When the organizer leaves, the whole group goes. The next row sends the same key and
         // gets "unknown family group key", not the refusal for a machine that is no member.
         return service.handle("family/leave", body({{"key", key}, {"machine", kA}}), kNow);
       },
       204, ""},
      {"the group has stopped", [&] { return members(kA, key); }, 403, "unknown family group key"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    auto reply = step.send();
    // EXPECT lets the remaining rows run after a mismatch. As they build on each other, the first
    // failure reported is the one to look at.
    EXPECT_EQ(reply.status, step.status) << reply.body;
    if (!step.text.empty()) {
      EXPECT_EQ(reply.body, step.text);
    }
    if (!step.absent.empty()) {
      // The service keeps the code each member joined with, and that code lets the member in
      // again. An answer listing the members must therefore not show it, neither to the member nor
      // to the organizer.
      EXPECT_EQ(reply.body.find(step.absent), std::string::npos) << reply.body;
    }
  }
  // This looks at the service's own map rather than at an answer. It also shows that the refused
  // create requests left no group behind.
  EXPECT_TRUE(service.groups().empty());
}

// The program: a 64 KiB body limit, and groups that survive a kill.
TEST(DirectoryProgram, KeepsGroupsAcrossAKill) {
  TempDir dir;
  // The file ends in a newline but the requests send "s3cret" without one, so the create below
  // succeeds only if the program leaves the newline out of the credential.
  write_file(dir / "credential", "s3cret\n");
  // Both runs use the same state file and credential file. The process is held by a pointer so
  // that it can be returned together with its address.
  auto start = [&] {
    auto p = std::make_unique<desktop::testing::Process>(
        std::vector<std::string>{FAMILY_DIRECTORY, "--state", (dir / "state.db").string(),
                                 "--credential-file", (dir / "credential").string()});
    // The line is printed once the program listens, so waiting for it keeps the first request from
    // coming too early. The rest of the line is the base address, read anew for each run because
    // it can differ.
    auto line = p->wait_prefix("family directory listening on ");
    EXPECT_TRUE(line.has_value());
    return std::pair(std::move(p),
                     line->substr(std::string("family directory listening on ").size()));
  };
  auto post = [](const std::string& base, std::string path, std::string text) {
    http::Request request;
    request.method = "POST";
    request.url = base + "/" + path;
    request.body = std::move(text);
    request.timeout = std::chrono::seconds(10);
    auto reply = http::perform(request);
    // An ASSERT cannot be used in a lambda that returns a value. A failed request is recorded here
    // and gives an empty response, whose status the caller then checks.
    EXPECT_TRUE(reply.has_value()) << reply.error().text();
    return reply ? *reply : http::Response{};
  };

  auto [first, base] = start();
  auto created = post(base, "family/create",
                      body({{"key", "s3cret"},
                            {"machine", kA},
                            {"me", "Anna"},
                            {"name", "Home"},
                            {"relays", json::Value::array()}}));
  ASSERT_EQ(created.status, 200) << created.body;
  auto group = desktop::deserialize_directory(created.body);
  ASSERT_TRUE(group.has_value());
  // The body is 65,537 bytes, one more than 64 KiB. Spaces alone are not valid JSON either, so 413
  // instead of 400 shows that the size is what counted.
  EXPECT_EQ(post(base, "family/members", std::string(64 * 1024 + 1, ' ')).status, 413);
  EXPECT_EQ(post(base, "nothing/here", "{}").status, 404);
  auto invited = post(base, "family/invite",
                      body({{"email", nullptr},
                            {"family", group->code},
                            {"key", "s3cret"},
                            {"machine", kA},
                            {"name", "Bob"}}));
  auto codes = desktop::deserialize_codes(invited.body);
  ASSERT_TRUE(codes.has_value()) << invited.body;
  // The base address is a parameter because the same join is sent to the first run and again to
  // the second.
  auto join = [&](const std::string& at, const std::string& invite) {
    return post(at, "family/join",
                body({{"family", group->code},
                      {"invite", invite},
                      {"machine", kB},
                      {"relays", json::Value::array()}}))
        .status;
  };
  // This uses up the invitation and makes kB a member just before the kill. SIGKILL leaves the
  // program no chance to save anything, so what the second run knows must have been on disk before
  // the answer.
  EXPECT_EQ(join(base, codes->invite), 200);
  ::kill(first->pid(), SIGKILL);
  // The first process must be gone before the second one opens the same state file.
  first->wait_exit(std::chrono::seconds(10));

  auto [second, again] = start();
  // The key comes from the first run's answer, so a 200 shows that the key and the organizer's
  // membership were both kept.
  auto listed = post(again, "family/members",
                     body({{"key", *group->key},
                           {"machine", kA},
                           {"relays", json::Value::array()},
                           {"shares", json::Value::array()}}));
  ASSERT_EQ(listed.status, 200) << listed.body;
  auto kept = desktop::deserialize_directory(listed.body);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->code, group->code);
  EXPECT_EQ(kept->name, "Home");
  // The invitation a member joined with is kept with it: its retry still works, nothing else.
  EXPECT_EQ(join(again, codes->invite), 200);
  // kB is a member by now, and its id with a made-up invitation is still refused after the
  // restart.
  EXPECT_EQ(join(again, "NOPE-NOPE"), 403);
}

// A client that starts a request and never finishes it loses its connection after the time
// limit, and the service goes on answering others.
TEST(DirectoryProgram, ClosesARequestThatIsNeverFinished) {
  TempDir dir;
  // No credential file is given, as no request in this test needs one. The limit of one second
  // keeps the three cases short.
  desktop::testing::Process program(std::vector<std::string>{
      FAMILY_DIRECTORY, "--state", (dir / "state.db").string(), "--request-secs", "1"});
  auto line = program.wait_prefix("family directory listening on http://127.0.0.1:");
  ASSERT_TRUE(line.has_value());
  const auto port = std::stoi(line->substr(line->rfind(':') + 1));

  struct Case {
    const char* name;
    std::string sent;
  };
  // The cases stop at three different stages: before the first byte, inside the header with no
  // blank line to end it, and inside the body, where 1 of 100 announced bytes is sent. Each must
  // run into the limit.
  const Case cases[] = {
      {"nothing at all", ""},
      {"half a header", "POST /family/members HTTP/1.1\r\nHost: 127"},
      {"a body shorter than announced",
       "POST /family/members HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A plain socket is used because an HTTP client would send a complete request.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // For the empty case this sends nothing and returns 0, which equals the size. MSG_NOSIGNAL
    // turns a connection closed by the other side into an error instead of a SIGPIPE that would
    // end the test program.
    ASSERT_EQ(::send(fd, c.sent.data(), c.sent.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(c.sent.size()));
    // Far beyond the limit: a connection still open then is one that is never closed.
    timeval wait{.tv_sec = 15, .tv_usec = 0};
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait), 0);
    char byte = 0;
    // This blocks until the program closes the connection or the receive timeout passes, which
    // gives -1 with an errno other than ECONNRESET.
    const auto got = ::recv(fd, &byte, 1, 0);
    // Saved at once, because the close that follows may change errno.
    const int err = errno;
    ::close(fd);
    // An orderly close gives 0 and a reset gives ECONNRESET; both count as closed. A received byte
    // fails the check, so the program has to close without sending an answer.
    EXPECT_TRUE(got == 0 || (got < 0 && err == ECONNRESET))
        << "the connection stayed open: " << got << " " << std::strerror(err);
  }
  // After three abandoned connections the same process must still answer. An unknown path is
  // enough for that, as its 404 needs neither a group nor a credential.
  http::Request request;
  request.method = "POST";
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/nothing/here";
  request.body = "{}";
  request.timeout = std::chrono::seconds(10);
  auto reply = http::perform(request);
  ASSERT_TRUE(reply.has_value()) << reply.error().text();
  EXPECT_EQ(reply->status, 404);
}

}  // namespace
}  // namespace ombrik::directory
