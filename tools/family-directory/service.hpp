// The family directory stand-in's service: the six POSTs of the family directory API over groups
// kept in a kelm database file, each change committed durably before its answer.
//
// A group has a family code (what members and invitations name it by), a key of 32 random bytes
// in hex (given to its members, who send it back in "family/leave" and "family/members"), an
// organizer (the creator), members and open invitations. The service credential is needed for
// create, invite and remove; only the organizer invites or removes others; a join needs an
// invitation that exists and has not expired, and uses it up. Node ids are no secret, so a
// member joins again (a retry whose answer was lost) only with what it holds: the invitation it
// joined with, an open one, or the group's key as an optional "key". Refusals answer 403 with a
// text, malformed requests 400; unknown paths 404. No e-mail is ever sent.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/db/database.hpp"
#include "platform/base/error.hpp"
#include "platform/json/value.hpp"

namespace ombrik::directory {

struct ServiceOptions {
  std::filesystem::path state_file;  // the kelm database
  std::string credential;            // empty: create, invite and remove are always refused
  std::uint64_t invite_ttl_secs = 7 * 24 * 3600;
  // The invitation link is this, then "#{family}/{invite}".
  std::string link_base = "https://ombrik.invalid/join";
};

struct Reply {
  int status = 200;
  std::string body;  // JSON, or the refusal's text
};

struct MemberRecord {
  std::string node;
  std::string name;
  std::vector<std::string> relays;
  std::vector<std::string> shares;
  std::uint64_t seen = 0;
  bool organizer = false;
  std::string invite;  // the invitation code it joined with; empty for the organizer
};

struct InviteRecord {
  std::string name;
  std::string code;
  std::uint64_t expires = 0;
  std::optional<std::string> email;
};

struct Group {
  std::string code;
  std::string name;
  std::string key;
  std::vector<MemberRecord> members;
  std::vector<InviteRecord> invites;
};

class Service {
 public:
  // Opens (or creates) the state file and loads every group. Fails with the database's text.
  static Result<Service> open(ServiceOptions options);

  // Answers one POST to `path` ("family/create", …) with the JSON `body`, at Unix time `now`.
  Reply handle(std::string_view path, std::string_view body, std::uint64_t now);

  const std::map<std::string, Group>& groups() const { return groups_; }

 private:
  Service(ServiceOptions options, kelm::Database db)
      : options_(std::move(options)), db_(std::move(db)) {}

  Reply create(const json::Value& body, std::uint64_t now);
  Reply join(const json::Value& body, std::uint64_t now);
  Reply invite(const json::Value& body, std::uint64_t now);
  Reply leave(const json::Value& body);
  Reply remove(const json::Value& body);
  Reply members(const json::Value& body, std::uint64_t now);

  // Writes `group` (or removes the group `code` when `group` is none) in one durable commit.
  Result<> store(const std::string& code, const Group* group);
  Group* group_by_key(std::string_view key);
  bool credential_ok(std::string_view key) const;
  // The group `code` when `key` is the service credential and `machine` its organizer; else the
  // refusal to answer.
  std::expected<std::map<std::string, Group>::iterator, Reply> organizer_group(
      const std::string& code, std::string_view key, const std::string& machine);

  ServiceOptions options_;
  kelm::Database db_;
  std::map<std::string, Group> groups_;  // by family code
};

}  // namespace ombrik::directory
