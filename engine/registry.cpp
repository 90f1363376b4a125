/*
 * Converts a registry to JSON text and back. Writing passes one writer down through a helper for
 * each record type, and a share's path is the one value that can stop it. Reading gives the object
 * reader a table of keys and a callback; the callback gets a key's index in that table and fills
 * the matching member, so table and switch must stay in the same order. Errors travel up through
 * the nested readers until read_registry_json converts them. The groups value differs: it is taken
 * as raw text and tried in several shapes.
 */
#include "engine/registry.hpp"

#include <utility>

#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"

namespace ombrik::engine {

// Used by load_registry when there is no file, and by read_registry as the base that the keys of a
// file overwrite. Changing a value here therefore also changes what an existing file without that
// key means.
Registry default_registry() {
  Registry r;
  r.webapp = std::string(kDefaultWebapp);
  r.stun = {std::string(kDefaultStun)};
  return r;
}

// ---------------------------------------------------------------------------------------------
// Writing

namespace {

// Stops at a path that is not UTF-8, leaving the document unfinished: it is then dropped.
Result<> write_share(json::Writer& w, const Share& s) {
  w.begin_object();
  w.key("id").string(s.id);
  w.key("name").string(s.name);
  w.key("path");
  if (auto p = w.path(s.path); !p)
    return std::unexpected(p.error());
  w.key("created_at").u64(s.created_at);
  w.key("family").boolean(s.family);
  // An empty list is left out, and read_share accepts the absent key and keeps its list empty, so
  // the share comes back equal.
  if (!s.groups.empty())
    w.key("groups").string_list(s.groups);
  w.end_object();
  return {};
}

void write_invite(json::Writer& w, const Invite& i) {
  w.begin_object();
  w.key("id").string(i.id);
  w.key("share").string(i.share);
  w.key("name").string(i.name);
  w.key("secret_hash").string(i.secret_hash);
  w.key("browse").boolean(i.browse);
  w.key("download").boolean(i.download);
  // The key is written even when there is no expiry, unlike "groups" of a share.
  w.key("expires_at").optional_u64(i.expires_at);
  w.key("created_at").u64(i.created_at);
  w.end_object();
}

// Empty lists are written too, because read_member marks none of its keys as optional.
void write_member(json::Writer& w, const Member& m) {
  w.begin_object();
  w.key("name").string(m.name);
  w.key("node").string(m.node);
  w.key("relays").string_list(m.relays);
  w.key("shares").string_list(m.shares);
  w.key("seen").u64(m.seen);
  w.key("organizer").boolean(m.organizer);
  w.end_object();
}

void write_family(json::Writer& w, const Family& f) {
  w.begin_object();
  w.key("name").string(f.name);
  w.key("code").string(f.code);
  w.key("organizer").boolean(f.organizer);
  w.key("members").begin_array();
  for (const auto& m : f.members)
    write_member(w, m);
  w.end_array();
  w.end_object();
}

}  // namespace

Result<std::string> write_registry_json(const Registry& registry) {
  json::Writer w(json::Style::kPretty);
  w.begin_object();
  w.key("relays").string_list(registry.relays);
  w.key("webapp").string(registry.webapp);
  w.key("stun").string_list(registry.stun);
  w.key("shares").begin_array();
  for (const auto& s : registry.shares) {
    if (auto written = write_share(w, s); !written)
      return std::unexpected(written.error());
  }
  w.end_array();
  w.key("invites").begin_array();
  for (const auto& i : registry.invites)
    write_invite(w, i);
  w.end_array();
  w.key("families").begin_array();
  for (const auto& f : registry.families)
    write_family(w, f);
  w.end_array();
  w.end_object();
  return std::move(w).take();
}

// ---------------------------------------------------------------------------------------------
// Reading

namespace {

using json::Field;
using json::Reader;

// The JSON reader's own result type, whose error can still be given a place in the text; the
// engine's Result appears only at the end, in read_registry_json.
template <class T>
using JResult = json::Result<T>;

JResult<Member> read_member(Reader& r) {
  // The index passed to the callback is a position in this table: 0 is "name", and 5, the default
  // case, is "organizer". A key appended without a case of its own would be stored in organizer.
  static constexpr Field kFields[] = {{"name"},   {"node"}, {"relays"},
                                      {"shares"}, {"seen"}, {"organizer"}};
  Member m;
  auto done = r.object("struct Member", kFields, [&](std::size_t i) -> JResult<void> {
    switch (i) {
      case 0:
        return json::assign(m.name, r.string());
      case 1:
        return json::assign(m.node, r.string());
      case 2:
        return json::assign(m.relays, r.string_list());
      case 3:
        return json::assign(m.shares, r.string_list());
      case 4:
        return json::assign(m.seen, r.u64());
      default:
        return json::assign(m.organizer, r.boolean());
    }
  });
  // The record is filled in place while its keys are read, so after an error it may be half filled
  // and is dropped.
  if (!done)
    return std::unexpected(std::move(done.error()));
  return m;
}

JResult<Family> read_family(Reader& r) {
  static constexpr Field kFields[] = {{"name"}, {"code"}, {"organizer"}, {"members"}};
  Family f;
  auto done = r.object("struct Family", kFields, [&](std::size_t i) -> JResult<void> {
    switch (i) {
      case 0:
        return json::assign(f.name, r.string());
      case 1:
        return json::assign(f.code, r.string());
      case 2:
        return json::assign(f.organizer, r.boolean());
      default:
        return json::read_array(r, f.members, read_member);
    }
  });
  if (!done)
    return std::unexpected(std::move(done.error()));
  return f;
}

JResult<Share> read_share(Reader& r) {
  // Without "family" and "groups" the share keeps the defaults of its struct: false and an empty
  // list, so it is not offered to family members.
  static constexpr Field kFields[] = {{"id"},         {"name"},          {"path"},
                                      {"created_at"}, {"family", false}, {"groups", false}};
  Share s;
  auto done = r.object("struct Share", kFields, [&](std::size_t i) -> JResult<void> {
    switch (i) {
      case 0:
        return json::assign(s.id, r.string());
      case 1:
        return json::assign(s.name, r.string());
      case 2: {
        // Unwrapped by hand, since a path has to be built from the string; the text is taken as it
        // stands, without looking at the file system.
        auto text = r.string();
        if (!text)
          return std::unexpected(std::move(text.error()));
        s.path = std::filesystem::path(std::move(*text));
        return {};
      }
      case 3:
        return json::assign(s.created_at, r.u64());
      case 4:
        return json::assign(s.family, r.boolean());
      default:
        return json::assign(s.groups, r.string_list());
    }
  });
  if (!done)
    return std::unexpected(std::move(done.error()));
  return s;
}

JResult<Invite> read_invite(Reader& r) {
  // An absent "expires_at" leaves the optional empty, which means the invitation never expires.
  static constexpr Field kFields[] = {{"id"},
                                      {"share"},
                                      {"name"},
                                      {"secret_hash"},
                                      {"browse"},
                                      {"download"},
                                      {"expires_at", false},
                                      {"created_at"}};
  Invite v;
  auto done = r.object("struct Invite", kFields, [&](std::size_t i) -> JResult<void> {
    switch (i) {
      case 0:
        return json::assign(v.id, r.string());
      case 1:
        return json::assign(v.share, r.string());
      case 2:
        return json::assign(v.name, r.string());
      case 3:
        return json::assign(v.secret_hash, r.string());
      case 4:
        return json::assign(v.browse, r.boolean());
      case 5:
        return json::assign(v.download, r.boolean());
      case 6:
        return json::assign(v.expires_at, r.optional_u64());
      default:
        return json::assign(v.created_at, r.u64());
    }
  });
  if (!done)
    return std::unexpected(std::move(done.error()));
  return v;
}

// The groups value: a list of groups, one group, or null; tried in that order.
std::optional<std::vector<Family>> read_families_any(std::string_view text) {
  // Each try parses the same text from its start into its own result, so a failed try leaves
  // nothing behind for the next one.
  auto list = json::read_document(text, [](Reader& r) -> JResult<std::vector<Family>> {
    std::vector<Family> out;
    auto done = json::read_array(r, out, read_family);
    if (!done)
      return std::unexpected(std::move(done.error()));
    return out;
  });
  if (list)
    return std::move(*list);
  // A single group object becomes a list of one; write_registry_json then writes it as an array at
  // the next save.
  auto one = json::read_document(text, [](Reader& r) { return read_family(r); });
  if (one)
    return std::vector<Family>{std::move(*one)};
  auto none = json::read_document(text, [](Reader& r) { return r.null(); });
  if (none)
    return std::vector<Family>{};
  // Not the same as an empty list: this makes read_registry fail. An array with one bad group ends
  // here too, being neither an object nor null.
  return std::nullopt;
}

JResult<Registry> read_registry(Reader& r) {
  // Every key may be absent, so "{}" reads as default_registry().
  static constexpr Field kFields[] = {{"relays", false},  {"webapp", false},
                                      {"stun", false},    {"shares", false},
                                      {"invites", false}, {"families", false, "family"}};
  Registry reg = default_registry();
  auto done = r.object("struct Registry", kFields, [&](std::size_t i) -> JResult<void> {
    switch (i) {
      case 0:
        return json::assign(reg.relays, r.string_list());
      case 1:
        return json::assign(reg.webapp, r.string());
      case 2:
        // A list that is present replaces the default: "stun": [] gives no STUN servers, while
        // leaving the key out keeps the built-in one.
        return json::assign(reg.stun, r.string_list());
      case 3:
        return json::read_array(r, reg.shares, read_share);
      case 4:
        return json::read_array(r, reg.invites, read_invite);
      default: {
        // Taking the value as text moves this reader past it once, whichever shape it turns out to
        // have.
        auto raw = r.raw();
        if (!raw)
          return std::unexpected(std::move(raw.error()));
        auto families = read_families_any(*raw);
        if (!families) {
          // The errors of the separate tries are discarded, so a mistake deep inside one member is
          // reported only as this general message, placed by the outer reader.
          return std::unexpected(
              r.place(json::Error{"data did not match any variant of untagged enum Any"}));
        }
        reg.families = std::move(*families);
        return {};
      }
    }
  });
  if (!done)
    return std::unexpected(std::move(done.error()));
  return reg;
}

}  // namespace

Result<Registry> read_registry_json(std::string_view text) {
  auto reg = json::read_document(text, read_registry);
  if (!reg)
    return std::unexpected(reg.error().to_error());
  return std::move(*reg);
}

}  // namespace ombrik::engine
