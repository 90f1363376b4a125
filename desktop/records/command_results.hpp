// The records that commands other than `snapshot` answer with, written only (never read back):
// compact, every key in the order of the fields below, absent optional values as null; a chat
// message's `pending` key alone is left out when its list is empty.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "desktop/records/answer.hpp"
#include "platform/base/expected.hpp"
#include "platform/json/writer.hpp"

namespace ombrik::desktop {

// The answer to `create_invite`.
struct InviteResult {
  std::string name;      // the new guest invitation's name
  std::string link;      // the invitation link
  std::string whatsapp;  // hands the link over through the messaging service
  std::string qr_svg;    // SVG of a QR code of `link`
};

// The answer to `family_invite`.
struct FamilyInviteResult {
  std::string name;    // the person invited, as given to the command
  std::string family;  // the group's family code
  std::string invite;  // the invitation code the directory service gave
  std::string link;
  std::string whatsapp;
  std::string qr_svg;
  std::optional<std::string> email;       // as given to the command
  std::optional<std::string> mail_error;  // why the service could not send the e-mail
};

// One entry of a member's share, as `family_list` and `family_search` answer it.
struct FileRow {
  std::string name;  // the text after the last "/" of `path`
  std::string path;  // relative to the share's root, "/" between segments
  bool is_dir = false;
  std::uint64_t size = 0;
  std::uint64_t mtime = 0;  // Unix seconds
};

// One chat message, in the chat store's own form.
struct Msg {
  std::uint64_t id = 0;
  std::string from;   // the sender's node id; empty when written on this computer
  std::string group;  // family code of the group
  std::string with;   // the other member for a private message; empty for the group
  std::string text;
  std::uint64_t at = 0;              // written, Unix seconds
  std::vector<std::string> pending;  // recipients that have not received it yet
  bool read = false;
};

// The answer to `chat_list` when the store changed since the caller's revision.
struct ChatList {
  std::uint64_t rev = 0;
  std::vector<Msg> msgs;  // every stored message, in store order
};

void write_invite_result(json::Writer& out, const InviteResult& result);
void write_family_invite_result(json::Writer& out, const FamilyInviteResult& result);
void write_file_row(json::Writer& out, const FileRow& row);
// Writes "pending" only when the list is not empty.
void write_msg(json::Writer& out, const Msg& msg);
void write_chat_list(json::Writer& out, const ChatList& list);

// The commands' answers: the record's JSON text, or the command's error text unchanged.
Answer serialize_invite_result(const std::expected<InviteResult, std::string>& outcome);
Answer serialize_family_invite_result(
    const std::expected<FamilyInviteResult, std::string>& outcome);
Answer serialize_file_rows(const std::expected<std::vector<FileRow>, std::string>& outcome);
// "null" when the store reported no change (no list), else the ChatList.
std::string serialize_chat_list(const std::optional<ChatList>& list);

}  // namespace ombrik::desktop
