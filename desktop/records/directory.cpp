/*
 * Reads the directory service's JSON replies into records, and both reads and writes the
 * invitation record that the stored group data shares. Each deserialize call hands a record reader
 * to json::read_document. That reader passes a field table to in.object, whose callback receives a
 * key's position in the table and stores the value in a local record. The record is returned once
 * the whole object has been read, so an error anywhere inside it, even in a nested member or
 * invitation, drops the partly filled local and goes back to the caller.
 */
#include "desktop/records/directory.hpp"

namespace ombrik::desktop {
namespace {

// A key's position here is its case number in read_member, so the two must change together. A
// seventh key appended here would arrive as 6, fall into the default branch and be read as the
// boolean organizer.
constexpr json::Field kMemberFields[] = {{"name"},   {"node"}, {"relays"},
                                         {"shares"}, {"seen"}, {"organizer"}};

json::Result<Member> read_member(json::Reader& in) {
  Member m;
  auto read =
      in.object("struct Member", kMemberFields, [&](std::size_t field) -> json::Result<void> {
        switch (field) {
          case 0:
            return json::assign(m.name, in.string());
          case 1:
            return json::assign(m.node, in.string());
          case 2:
            return json::assign(m.relays, in.string_list());
          case 3:
            return json::assign(m.shares, in.string_list());
          case 4:
            return json::assign(m.seen, in.u64());
          default:
            return json::assign(m.organizer, in.boolean());
        }
      });
  if (!read)
    return std::unexpected(std::move(read.error()));
  return m;
}

// The value false marks a key that may be absent; email and mailed then stay empty optionals.
constexpr json::Field kPendingFields[] = {
    {"name"}, {"expires"}, {"email", false}, {"mailed", false}};

constexpr json::Field kDirectoryFields[] = {{"key", false}, {"name"},    {"code"},
                                            {"organizer"},  {"members"}, {"invites", false}};

json::Result<Directory> read_directory(json::Reader& in) {
  Directory d;
  auto read =
      in.object("struct Directory", kDirectoryFields, [&](std::size_t field) -> json::Result<void> {
        switch (field) {
          case 0:
            return json::assign(d.key, in.optional_string());
          case 1:
            return json::assign(d.name, in.string());
          case 2:
            return json::assign(d.code, in.string());
          case 3:
            return json::assign(d.organizer, in.boolean());
          case 4:
            // read_member runs once per array element. The key is required, so a reply for a group
            // without members still has to carry an empty array.
            return json::read_array(in, d.members, read_member);
          default:
            return json::read_array(in, d.invites, read_pending_invite);
        }
      });
  if (!read)
    return std::unexpected(std::move(read.error()));
  return d;
}

constexpr json::Field kCodesFields[] = {{"family"}, {"invite"}, {"link"}, {"mail_error", false}};

json::Result<Codes> read_codes(json::Reader& in) {
  Codes c;
  auto read = in.object("struct Codes", kCodesFields, [&](std::size_t field) -> json::Result<void> {
    switch (field) {
      case 0:
        return json::assign(c.family, in.string());
      case 1:
        return json::assign(c.invite, in.string());
      case 2:
        return json::assign(c.link, in.string());
      default:
        return json::assign(c.mail_error, in.optional_string());
    }
  });
  if (!read)
    return std::unexpected(std::move(read.error()));
  return c;
}

}  // namespace

// Stays outside the unnamed namespace because the stored group records read their invitations
// through it too.
json::Result<PendingInvite> read_pending_invite(json::Reader& in) {
  PendingInvite p;
  auto read = in.object("struct PendingInvite", kPendingFields,
                        [&](std::size_t field) -> json::Result<void> {
                          switch (field) {
                            case 0:
                              return json::assign(p.name, in.string());
                            case 1:
                              return json::assign(p.expires, in.u64());
                            case 2:
                              return json::assign(p.email, in.optional_string());
                            default:
                              return json::assign(p.mailed, in.optional_u64());
                          }
                        });
  if (!read)
    return std::unexpected(std::move(read.error()));
  return p;
}

void write_pending_invite(json::Writer& out, const PendingInvite& invite) {
  out.begin_object();
  out.key("name").string(invite.name);
  out.key("expires").u64(invite.expires);
  // The key is written even when there is no address; the null then goes back in through
  // optional_string in read_pending_invite.
  out.key("email").optional_string(invite.email);
  out.key("mailed").optional_u64(invite.mailed);
  out.end_object();
}

json::Result<Directory> deserialize_directory(std::string_view body) {
  return json::read_document(body, read_directory);
}

json::Result<Codes> deserialize_codes(std::string_view body) {
  return json::read_document(body, read_codes);
}

json::Result<void> parse_null_reply(std::string_view body) {
  // The lambda turns the member call in.null into the callable taking a reader that read_document
  // expects.
  return json::read_document(body, [](json::Reader& in) { return in.null(); });
}

}  // namespace ombrik::desktop
