/*
 * Answers the family directory requests from groups held in memory and mirrored in a database
 * table. Opening the service loads the stored groups; after that, handle parses a body and passes
 * it to the handler for its path. A handler checks the fields, then the caller's rights, edits a
 * copy of the group, stores that copy, and only then puts it in the map. A failed store therefore
 * leaves the map as it was. Nothing here locks, so calls to handle must not overlap.
 */
#include "tools/family-directory/service.hpp"

#include <algorithm>

#include "platform/base/hex.hpp"
#include "platform/base/random.hpp"

namespace ombrik::directory {

namespace {

// One row per group: the key is the group's code, the value is the JSON text from group_json. Both
// open and store name the table and its types through these three definitions.
constexpr std::string_view kGroupsTable = "groups";
using GroupsTable = kelm::StrType;
using GroupValue = kelm::BytesType;

// Status 403 covers bad credentials, unknown groups or members and expired invitations; 400 is for
// a request whose fields are wrong in themselves.
Reply refused(std::string text) {
  return {403, std::move(text)};
}
Reply bad_request(std::string text) {
  return {400, std::move(text)};
}

// A text of `n` characters from an alphabet without look-alike letters and digits.
std::string random_code(std::size_t n) {
  // 32 characters: I, O, 0 and 1 are left out. A group code uses ten of them (32^10, about 1.1e15
  // combinations) and an invitation code eight (about 1.1e12).
  constexpr std::string_view kAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::string out;
  for (std::size_t i = 0; i < n; ++i)
    out += kAlphabet[random_below(kAlphabet.size())];
  return out;
}

// Uppercase digits are refused, so an id has a single spelling and members can be matched with a
// plain ==.
bool is_machine(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The fields of a request body, each checked for its type; the first wrong one is the
// request's refusal.
class Fields {
 public:
  // Keeps a reference to the body, which must outlive this object.
  explicit Fields(const json::Value& body) : body_(body) {}

  // Returns an empty string on failure, so a handler can read its fields in a row and test error()
  // once before using them. A field that is present but empty is accepted.
  std::string text(std::string_view key) {
    auto it = body_.find(key);
    if (it == body_.end() || !it->is_string()) {
      fail_once("missing or invalid field `" + std::string(key) + "`");
      return {};
    }
    return it->get<std::string>();
  }
  // Absent and null both mean "not given". A value of another wrong type is still an error,
  // recorded by text().
  std::optional<std::string> optional_text(std::string_view key) {
    auto it = body_.find(key);
    if (it == body_.end() || it->is_null())
      return std::nullopt;
    return text(key);
  }
  // An empty array is accepted; a single element that is not a string fails the whole list.
  std::vector<std::string> texts(std::string_view key) {
    auto it = body_.find(key);
    std::vector<std::string> out;
    if (it == body_.end() || !it->is_array()) {
      fail_once("missing or invalid field `" + std::string(key) + "`");
      return out;
    }
    for (const auto& v : *it) {
      if (!v.is_string()) {
        fail_once("missing or invalid field `" + std::string(key) + "`");
        return {};
      }
      out.push_back(v.get<std::string>());
    }
    return out;
  }
  // The machine id, which must be 64 lowercase hexadecimal characters.
  std::string machine() {
    auto m = text("machine");
    if (!error_ && !is_machine(m))
      fail_once("`machine` must be 64 lowercase hexadecimal characters");
    return m;
  }
  const std::optional<std::string>& error() const { return error_; }

 private:
  // Keeps the first error, so the order in which a handler reads its fields decides what is
  // reported: the body {} sent to family/create is refused for `key`.
  void fail_once(std::string text) {
    if (!error_)
      error_ = std::move(text);
  }
  const json::Value& body_;
  std::optional<std::string> error_;
};

// Shared by the stored form and the replies, so a field added here is shown to the group's
// members. parse_group reads the same names back, and renaming one would make existing records
// unreadable.
json::Value member_json(const MemberRecord& m) {
  return json::Value{{"node", m.node},     {"name", m.name}, {"relays", m.relays},
                     {"shares", m.shares}, {"seen", m.seen}, {"organizer", m.organizer}};
}

// The code is included for storage and left out of directory replies. A missing e-mail is written
// as null, not omitted, because parse_group requires the field to exist.
json::Value invite_json(const InviteRecord& i, bool with_code) {
  json::Value out{{"name", i.name},
                  {"expires", i.expires},
                  {"email", i.email ? json::Value(*i.email) : json::Value()},
                  {"mailed", json::Value()}};
  if (with_code)
    out["code"] = i.code;
  return out;
}

// Compares raw bytes, so letter case and the dash in a code both count.
bool same_secret(std::string_view a, std::string_view b) {
  return constant_time_equal(std::span(reinterpret_cast<const std::uint8_t*>(a.data()), a.size()),
                             std::span(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
}

// The stored form: a member's record also keeps the invitation it joined with, which no reply
// shows.
std::string group_json(const Group& g) {
  json::Value members = json::Value::array();
  for (const auto& m : g.members) {
    auto stored = member_json(m);
    stored["invite"] = m.invite;
    members.push_back(std::move(stored));
  }
  json::Value invites = json::Value::array();
  for (const auto& i : g.invites)
    invites.push_back(invite_json(i, true));
  return json::to_text(json::Value{{"code", g.code},
                                   {"name", g.name},
                                   {"key", g.key},
                                   {"members", members},
                                   {"invites", invites}});
}

// Reads what group_json wrote. Returns nothing for text that is not a JSON object, lacks a
// required field or has one of the wrong type.
std::optional<Group> parse_group(std::string_view text) {
  auto v = json::parse_value(text);
  if (!v || !v->is_object())
    return std::nullopt;
  // at() and get() throw on a missing field or a wrong type; the handler below turns that into an
  // empty result.
  try {
    Group g;
    g.code = v->at("code").get<std::string>();
    g.name = v->at("name").get<std::string>();
    g.key = v->at("key").get<std::string>();
    for (const auto& m : v->at("members"))
      g.members.push_back({m.at("node").get<std::string>(), m.at("name").get<std::string>(),
                           m.at("relays").get<std::vector<std::string>>(),
                           m.at("shares").get<std::vector<std::string>>(),
                           m.at("seen").get<std::uint64_t>(), m.at("organizer").get<bool>(),
                           // Records stored before it was kept have none.
                           m.value("invite", std::string())});
    for (const auto& i : v->at("invites")) {
      InviteRecord r{i.at("name").get<std::string>(), i.at("code").get<std::string>(),
                     i.at("expires").get<std::uint64_t>(), std::nullopt};
      if (i.at("email").is_string())
        r.email = i.at("email").get<std::string>();
      g.invites.push_back(std::move(r));
    }
    return g;
  } catch (const json::Value::exception&) {
    return std::nullopt;
  }
}

// The reply to create, join and members: the group as `machine` sees it. Only the organizer
// sees the open invitations.
Reply directory_reply(const Group& g, std::string_view machine) {
  // Stays false when `machine` is not in the list, and the reply then carries an empty `invites`
  // array.
  bool organizer = false;
  json::Value members = json::Value::array();
  for (const auto& m : g.members) {
    members.push_back(member_json(m));
    if (m.node == machine)
      organizer = m.organizer;
  }
  json::Value invites = json::Value::array();
  if (organizer)
    for (const auto& i : g.invites)
      invites.push_back(invite_json(i, false));
  return {200, json::to_text(json::Value{{"key", g.key},
                                         {"name", g.name},
                                         {"code", g.code},
                                         {"organizer", organizer},
                                         {"members", members},
                                         {"invites", invites}})};
}

// The pointer leads into g.members, so adding or erasing a member can invalidate it. Look the
// member up in the copy that is being edited, not in the original.
MemberRecord* find_member(Group& g, std::string_view node) {
  auto it = std::find_if(g.members.begin(), g.members.end(),
                         [&](const MemberRecord& m) { return m.node == node; });
  return it == g.members.end() ? nullptr : &*it;
}

}  // namespace

// Loads the whole table into groups_, which later requests read instead of the database.
Result<Service> Service::open(ServiceOptions options) {
  auto db = kelm::Database::open_file(options.state_file);
  if (!db)
    return fail("opening " + options.state_file.string(), Error(db.error().text()));
  // The options are moved only after their path has been used to open the file and word its error.
  Service service(std::move(options), std::move(*db));
  auto txn = service.db_.begin_read();
  if (!txn)
    return fail("reading the state", Error(txn.error().text()));
  auto table = txn->open_table<GroupsTable, GroupValue>(kGroupsTable);
  if (!table) {
    // The table first comes into being with the first store, so a new database is an empty
    // directory and not an error.
    if (table.error().kind() == kelm::TableError::Kind::TableDoesNotExist)
      return service;
    return fail("reading the state", Error(table.error().text()));
  }
  auto range = table->range(kelm::KeyBound::unbounded(), kelm::KeyBound::unbounded());
  for (;;) {
    auto entry = range.next(kelm::RangeSide::Front);
    if (!entry)
      return fail("reading the state", Error(entry.error().text()));
    // An empty entry marks the end of the range.
    if (!*entry)
      break;
    const auto value = (**entry).value();
    auto group =
        parse_group(std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
    // One unreadable record stops the service from opening, rather than leaving a group silently
    // missing.
    if (!group)
      return fail("reading the state", Error("a damaged group record"));
    // The map key comes from the record itself. It matches the row's key because store is called
    // with the group's own code.
    service.groups_.emplace(group->code, std::move(*group));
  }
  return service;
}

// Writes one group in its own transaction, replacing any row with the same code; a null `group`
// removes the row. Callers change groups_ only after this succeeds.
Result<> Service::store(const std::string& code, const Group* group) {
  auto txn = db_.begin_write();
  if (!txn)
    return fail(txn.error().text());
  {
    // The inner scope ends the table handle before the commit below. An error inside it returns
    // without committing.
    auto table = txn->open_table<GroupsTable, GroupValue>(kGroupsTable);
    if (!table)
      return fail(table.error().text());
    const kelm::Bytes key(reinterpret_cast<const std::uint8_t*>(code.data()), code.size());
    if (group) {
      // Kept in a local so that the bytes passed to insert stay alive during the call.
      const std::string text = group_json(*group);
      const kelm::Bytes value(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
      if (auto put = table->insert(key, value); !put)
        return fail(put.error().text());
    } else if (auto gone = table->remove(key); !gone) {
      return fail(gone.error().text());
    }
  }
  if (auto committed = txn->commit(); !committed)
    return fail(committed.error().text());
  return {};
}

// Walks all the groups because the map is ordered by code, not by key. An empty key matches
// nothing, even a record whose stored key is empty. The pointer stays valid until that map entry
// is erased.
Group* Service::group_by_key(std::string_view key) {
  for (auto& [code, g] : groups_)
    if (!key.empty() &&
        constant_time_equal(
            std::span(reinterpret_cast<const std::uint8_t*>(g.key.data()), g.key.size()),
            std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size())))
      return &g;
  return nullptr;
}

// With no credential configured the answer is false for any key; without the empty() test, an
// empty key would match an empty credential.
bool Service::credential_ok(std::string_view key) const {
  const auto& c = options_.credential;
  return !c.empty() &&
         constant_time_equal(
             std::span(reinterpret_cast<const std::uint8_t*>(c.data()), c.size()),
             std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
}

// The shared gate of invite and remove. The credential is tested first, so a caller without it is
// not told whether the group exists. On success the iterator lets the caller copy the group and
// later assign the edited copy back.
std::expected<std::map<std::string, Group>::iterator, Reply> Service::organizer_group(
    const std::string& code, std::string_view key, const std::string& machine) {
  if (!credential_ok(key))
    return std::unexpected(refused("invalid service credential"));
  auto it = groups_.find(code);
  if (it == groups_.end())
    return std::unexpected(refused("unknown family group"));
  // A machine that is not a member gets the same refusal as a member who is not the organizer.
  const MemberRecord* me = find_member(it->second, machine);
  if (me == nullptr || !me->organizer)
    return std::unexpected(refused("only the organizer can invite or remove members"));
  return it;
}

// An unknown path is answered with 404 before the body is parsed. The last return relies on this
// list: a path added to it without its own branch would end up in members().
Reply Service::handle(std::string_view path, std::string_view body, std::uint64_t now) {
  static const std::vector<std::string_view> kPaths = {"family/create", "family/join",
                                                       "family/invite", "family/leave",
                                                       "family/remove", "family/members"};
  if (std::find(kPaths.begin(), kPaths.end(), path) == kPaths.end())
    return {404, "not found"};
  auto parsed = json::parse_value(body);
  if (!parsed)
    return bad_request("invalid JSON: " + parsed.error().text());
  if (!parsed->is_object())
    return bad_request("the request body must be a JSON object");
  const json::Value& b = *parsed;
  if (path == "family/create")
    return create(b, now);
  if (path == "family/join")
    return join(b, now);
  if (path == "family/invite")
    return invite(b, now);
  if (path == "family/leave")
    return leave(b);
  if (path == "family/remove")
    return remove(b);
  return members(b, now);
}

// Starts a group with the caller as its organizer. This needs the service credential, since there
// is no group key yet.
Reply Service::create(const json::Value& body, std::uint64_t now) {
  Fields f(body);
  auto key = f.text("key");
  auto machine = f.machine();
  auto me = f.text("me");
  auto name = f.text("name");
  auto relays = f.texts("relays");
  if (f.error())
    return bad_request(*f.error());
  if (!credential_ok(key))
    return refused("invalid service credential");
  Group g;
  // Draws again while the code is taken; a repeated code would overwrite another group's row in
  // store.
  do
    g.code = random_code(5) + "-" + random_code(5);
  while (groups_.contains(g.code));
  g.name = std::move(name);
  // 32 random bytes become 64 hexadecimal characters. Members receive this key in the directory
  // reply and use it to call leave and members.
  g.key = to_hex(random_array<32>());
  // The creator used no invitation, so that field is empty, and join does not count an empty one
  // as proof.
  g.members.push_back({machine, std::move(me), std::move(relays), {}, now, true, {}});
  if (auto stored = store(g.code, &g); !stored)
    return {500, stored.error().text()};
  // Built before the group is moved into the map on the next line.
  auto reply = directory_reply(g, machine);
  groups_.emplace(g.code, std::move(g));
  return reply;
}

// Serves both a new computer, which needs an open invitation, and a member that joins again, which
// needs one of three proofs. Repeating a join, for example after a lost reply, therefore works
// although the invitation was used up.
Reply Service::join(const json::Value& body, std::uint64_t now) {
  Fields f(body);
  auto code = f.text("family");
  auto invite = f.text("invite");
  auto machine = f.machine();
  auto relays = f.texts("relays");
  auto group_key = f.optional_text("key");
  if (f.error())
    return bad_request(*f.error());
  auto it = groups_.find(code);
  if (it == groups_.end())
    return refused("unknown family group or invitation");
  Group g = it->second;
  // Searched in the copy, so that the iterator can be used to erase from it below.
  auto inv = std::find_if(g.invites.begin(), g.invites.end(),
                          [&](const InviteRecord& i) { return same_secret(i.code, invite); });
  if (MemberRecord* already = find_member(g, machine)) {
    // Anyone can know a member's node id: it proves nothing on its own.
    const bool own_invite = !already->invite.empty() && same_secret(already->invite, invite);
    // The expiry second itself is too late: an invitation made at 1000 with a lifetime of 600
    // works at 1599 and not at 1600.
    const bool open_invite = inv != g.invites.end() && now < inv->expires;
    const bool key_held = group_key && same_secret(g.key, *group_key);
    if (!own_invite && !open_invite && !key_held)
      return refused("unknown family group or invitation");
    // A member that joins again refreshes its relays and time; its name, shares, role and original
    // invitation stay.
    already->relays = std::move(relays);
    already->seen = now;
  } else {
    if (inv == g.invites.end())
      return refused("unknown family group or invitation");
    if (now >= inv->expires)
      return refused("this invitation has expired");
    // The name is the one the organizer gave the invitation, not one from the request. Name and
    // code are copied here, before the erase destroys the invitation.
    g.members.push_back({machine, inv->name, std::move(relays), {}, now, false, inv->code});
    // Makes the invitation single-use. Its code lives on in the member's record as that machine's
    // proof for joining again.
    g.invites.erase(inv);
  }
  if (auto stored = store(g.code, &g); !stored)
    return {500, stored.error().text()};
  // From here `g` is moved from, so the reply is built from the map's entry.
  it->second = std::move(g);
  return directory_reply(it->second, machine);
}

// Adds an open invitation to the group. Its code is random and not checked against the others.
Reply Service::invite(const json::Value& body, std::uint64_t now) {
  Fields f(body);
  auto email = f.optional_text("email");
  auto code = f.text("family");
  auto key = f.text("key");
  auto machine = f.machine();
  auto name = f.text("name");
  if (f.error())
    return bad_request(*f.error());
  auto it = organizer_group(code, key, machine);
  if (!it)
    return std::move(it.error());
  Group g = (*it)->second;
  InviteRecord record{std::move(name), random_code(4) + "-" + random_code(4),
                      now + options_.invite_ttl_secs, email};
  // Pushes a copy, because the reply still needs the code after the group has been moved into the
  // map.
  g.invites.push_back(record);
  if (auto stored = store(g.code, &g); !stored)
    return {500, stored.error().text()};
  (*it)->second = std::move(g);
  // The one reply that shows an invitation's code. The link ends like "#ABCDE-FGHJK/MNPQ-RSTU":
  // group code, then invitation code. A given e-mail is stored, but `mail_error` reports that
  // nothing was sent.
  json::Value codes{
      {"family", code},
      {"invite", record.code},
      {"link", options_.link_base + "#" + code + "/" + record.code},
      {"mail_error", email ? json::Value("no e-mail is sent by this directory") : json::Value()}};
  return {200, json::to_text(codes)};
}

// Authorised by the group key, not the service credential, so ordinary members can leave by
// themselves.
Reply Service::leave(const json::Value& body) {
  Fields f(body);
  auto key = f.text("key");
  auto machine = f.machine();
  if (f.error())
    return bad_request(*f.error());
  Group* found = group_by_key(key);
  if (found == nullptr)
    return refused("unknown family group key");
  Group g = *found;
  auto member = std::find_if(g.members.begin(), g.members.end(),
                             [&](const MemberRecord& m) { return m.node == machine; });
  if (member == g.members.end())
    return refused("this computer is not a member of this family group");
  // The organizer's departure stops the group.
  const bool stop = member->organizer || g.members.size() == 1;
  // `stop` has to be worked out before this line, since erasing invalidates `member`.
  g.members.erase(member);
  // A separate copy, since the code is still needed as the map key while `g` is moved from or the
  // entry is erased.
  const std::string code = g.code;
  if (auto stored = store(code, stop ? nullptr : &g); !stored)
    return {500, stored.error().text()};
  if (stop)
    groups_.erase(code);
  else
    groups_[code] = std::move(g);
  return {204, ""};
}

// Removes a member or withdraws an open invitation. Both fields must be present as text, with the
// unused one empty.
Reply Service::remove(const json::Value& body) {
  Fields f(body);
  auto code = f.text("family");
  auto invite = f.text("invite");
  auto key = f.text("key");
  auto machine = f.machine();
  auto member = f.text("member");
  if (f.error())
    return bad_request(*f.error());
  // True when both are empty or both are filled. With `invite` "laptop" and `member` "" the sides
  // differ, and the request goes on.
  if (invite.empty() == member.empty())
    return bad_request("exactly one of `member` and `invite` must be given");
  auto it = organizer_group(code, key, machine);
  if (!it)
    return std::move(it.error());
  Group g = (*it)->second;
  if (!member.empty()) {
    // organizer_group has shown that `machine` is the organizer, so this keeps the group from
    // losing its organizer while it goes on.
    if (member == machine)
      return bad_request("the organizer leaves a group with family/leave");
    auto gone = std::find_if(g.members.begin(), g.members.end(),
                             [&](const MemberRecord& m) { return m.node == member; });
    if (gone == g.members.end())
      return refused("no such member in this family group");
    // Later family/members calls from that computer are refused, as it is no longer found in the
    // list.
    g.members.erase(gone);
  } else {
    // Matched by name, because directory replies leave out the codes. If several share a name, the
    // oldest goes first.
    auto gone = std::find_if(g.invites.begin(), g.invites.end(),
                             [&](const InviteRecord& i) { return i.name == invite; });
    if (gone == g.invites.end())
      return refused("no such invitation in this family group");
    g.invites.erase(gone);
  }
  if (auto stored = store(g.code, &g); !stored)
    return {500, stored.error().text()};
  (*it)->second = std::move(g);
  return {204, ""};
}

// A member's regular report and query in one: it records the caller's relays, shares and time,
// then returns the group as that member sees it. Each successful call writes to the database.
Reply Service::members(const json::Value& body, std::uint64_t now) {
  Fields f(body);
  auto key = f.text("key");
  auto machine = f.machine();
  auto relays = f.texts("relays");
  auto shares = f.texts("shares");
  if (f.error())
    return bad_request(*f.error());
  Group* found = group_by_key(key);
  if (found == nullptr)
    return refused("unknown family group key");
  Group g = *found;
  MemberRecord* me = find_member(g, machine);
  if (me == nullptr)
    return refused("this computer is not a member of this family group");
  // The lists replace the old ones and are not merged, so an empty array clears them.
  me->relays = std::move(relays);
  me->shares = std::move(shares);
  me->seen = now;
  if (auto stored = store(g.code, &g); !stored)
    return {500, stored.error().text()};
  *found = std::move(g);
  return directory_reply(*found, machine);
}

}  // namespace ombrik::directory
