/*
 * Turns command outcomes into the JSON text that goes back to the page. The write functions each
 * add one value to a writer supplied by the caller, so they nest: a chat list writes its messages
 * through write_msg. The serialize functions own the writer and return its text. Those whose
 * command can fail share the answer template, which passes an error on before any JSON is written.
 */
#include "desktop/records/command_results.hpp"

namespace ombrik::desktop {
namespace {

// The JSON text of the outcome's value written by `write`, or the outcome's error.
template <class T, class Write>
Answer answer(const std::expected<T, std::string>& outcome, Write&& write) {
  if (!outcome)
    return std::unexpected(outcome.error());
  json::Writer out;
  write(out, *outcome);
  return std::move(out).take();
}

}  // namespace

// The calls fix the order of the keys in the output, so a new field belongs at the same place here
// as in the struct.
void write_invite_result(json::Writer& out, const InviteResult& result) {
  out.begin_object();
  out.key("name").string(result.name);
  out.key("link").string(result.link);
  out.key("whatsapp").string(result.whatsapp);
  out.key("qr_svg").string(result.qr_svg);
  out.end_object();
}

void write_family_invite_result(json::Writer& out, const FamilyInviteResult& result) {
  out.begin_object();
  out.key("name").string(result.name);
  out.key("family").string(result.family);
  out.key("invite").string(result.invite);
  out.key("link").string(result.link);
  out.key("whatsapp").string(result.whatsapp);
  out.key("qr_svg").string(result.qr_svg);
  out.key("email").optional_string(result.email);
  out.key("mail_error").optional_string(result.mail_error);
  out.end_object();
}

void write_file_row(json::Writer& out, const FileRow& row) {
  out.begin_object();
  out.key("name").string(row.name);
  out.key("path").string(row.path);
  out.key("is_dir").boolean(row.is_dir);
  out.key("size").u64(row.size);
  out.key("mtime").u64(row.mtime);
  out.end_object();
}

void write_msg(json::Writer& out, const Msg& msg) {
  out.begin_object();
  out.key("id").u64(msg.id);
  out.key("from").string(msg.from);
  out.key("group").string(msg.group);
  out.key("with").string(msg.with);
  out.key("text").string(msg.text);
  out.key("at").u64(msg.at);
  // A message without waiting recipients has no such key at all, so a reader must take its absence
  // as an empty list.
  if (!msg.pending.empty())
    out.key("pending").string_list(msg.pending);
  out.key("read").boolean(msg.read);
  out.end_object();
}

void write_chat_list(json::Writer& out, const ChatList& list) {
  out.begin_object();
  out.key("rev").u64(list.rev);
  out.key("msgs").begin_array();
  for (const auto& msg : list.msgs)
    write_msg(out, msg);
  out.end_array();
  out.end_object();
}

Answer serialize_invite_result(const std::expected<InviteResult, std::string>& outcome) {
  return answer(outcome, write_invite_result);
}

Answer serialize_family_invite_result(
    const std::expected<FamilyInviteResult, std::string>& outcome) {
  return answer(outcome, write_family_invite_result);
}

// No rows is still a success and gives an empty array, which the page can tell from a rejection.
Answer serialize_file_rows(const std::expected<std::vector<FileRow>, std::string>& outcome) {
  return answer(outcome, [](json::Writer& out, const std::vector<FileRow>& rows) {
    out.begin_array();
    for (const auto& row : rows)
      write_file_row(out, row);
    out.end_array();
  });
}

// Returns a plain string because there is no error to pass on. A missing list gives null, while a
// list without messages still gives an object with its revision and an empty array.
std::string serialize_chat_list(const std::optional<ChatList>& list) {
  json::Writer out;
  if (list)
    write_chat_list(out, *list);
  else
    out.null();
  return std::move(out).take();
}

}  // namespace ombrik::desktop
