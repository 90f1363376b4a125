// The records with which the family directory service answers, and their readers.
//
// Every reader takes a whole reply body and gives the whole record or one error, never a part:
// keys are matched exactly, unlisted keys are skipped with their values, a listed key given twice
// fails ("duplicate field `x`"), the first absent required key in table order fails ("missing
// field `x`"), and only white space may follow the value ("trailing characters"). The error's
// text() adds the place: "... at line L column C". Strings are taken as they come (node ids,
// relay addresses and codes are not parsed here).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/error.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"

namespace ombrik::desktop {

// One member computer of a family group; the same record the registry keeps in each group.
struct Member {
  std::string name;
  std::string node;                 // text form of the member's node id
  std::vector<std::string> relays;  // relay addresses of the member's endpoint
  std::vector<std::string> shares;  // ids of the shares it makes visible to the group
  std::uint64_t seen = 0;           // last seen, Unix seconds
  bool organizer = false;
  bool operator==(const Member&) const = default;
};

// One invitation to a group that nobody has used yet.
struct PendingInvite {
  std::string name;                     // the invited person, as entered
  std::uint64_t expires = 0;            // stops being valid, Unix seconds
  std::optional<std::string> email;     // where the invitation was sent
  std::optional<std::uint64_t> mailed;  // when the e-mail went out, Unix seconds
  bool operator==(const PendingInvite&) const = default;
};

// One family group as the service sees it: the reply to create, join and members.
struct Directory {
  std::optional<std::string> key;  // the group's access key; a credential, never shown
  std::string name;
  std::string code;        // the family code that identifies the group
  bool organizer = false;  // this computer organizes the group
  std::vector<Member> members;
  std::vector<PendingInvite> invites;  // absent in the reply gives none
  bool operator==(const Directory&) const = default;
};

// The codes of a new invitation: the reply to "family/invite".
struct Codes {
  std::string family;
  std::string invite;
  std::string link;
  std::optional<std::string> mail_error;  // why the invitation e-mail could not be sent
  bool operator==(const Codes&) const = default;
};

json::Result<Directory> deserialize_directory(std::string_view body);
json::Result<Codes> deserialize_codes(std::string_view body);
// Success only for the literal null, with optional white space around it (the replies to
// "family/leave" and "family/remove"; the caller hands an empty body over as "null").
json::Result<void> parse_null_reply(std::string_view body);

// One PendingInvite object at the reader's place, for the records that hold them.
json::Result<PendingInvite> read_pending_invite(json::Reader& in);
// Keys "name", "expires", "email", "mailed"; an absent optional value as null. Cannot fail.
void write_pending_invite(json::Writer& out, const PendingInvite& invite);

}  // namespace ombrik::desktop
