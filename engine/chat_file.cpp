/*
 * Turns the chat list into its JSON text and back. The writer and read_msg spell the keys
 * separately, so a key renamed in one must be renamed in the other, or files already written no
 * longer load and load_chat_messages moves them aside.
 */
#include "engine/chat_file.hpp"

#include <utility>

#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"

namespace ombrik::engine {

namespace {

using json::Field;
using json::Reader;

json::Result<Msg> read_msg(Reader& r) {
  // The callback gets the position of a key in this table, so the table and the switch must keep
  // the same order: "at" is entry 5 and case 5. A false marks a key that may be missing; Msg's own
  // default then stays.
  static constexpr Field kFields[] = {{"id"},   {"from"}, {"group"},          {"with"},
                                      {"text"}, {"at"},   {"pending", false}, {"read", false}};
  Msg m;
  auto done = r.object("struct Msg", kFields, [&](std::size_t i) -> json::Result<void> {
    switch (i) {
      case 0:
        return json::assign(m.id, r.u64());
      case 1:
        return json::assign(m.from, r.string());
      case 2:
        return json::assign(m.group, r.string());
      case 3:
        return json::assign(m.with, r.string());
      case 4:
        return json::assign(m.text, r.string());
      case 5:
        return json::assign(m.at, r.u64());
      case 6:
        return json::assign(m.pending, r.string_list());
      default:
        return json::assign(m.read, r.boolean());
    }
  });
  if (!done)
    return std::unexpected(std::move(done.error()));
  return m;
}

}  // namespace

std::string write_chat_json(const std::vector<Msg>& msgs) {
  json::Writer w(json::Style::kCompact);
  w.begin_array();
  for (const auto& m : msgs) {
    w.begin_object();
    w.key("id").u64(m.id);
    w.key("from").string(m.from);
    w.key("group").string(m.group);
    w.key("with").string(m.with);
    w.key("text").string(m.text);
    w.key("at").u64(m.at);
    // An omitted list reads back as empty, so nothing is lost.
    if (!m.pending.empty())
      w.key("pending").string_list(m.pending);
    w.key("read").boolean(m.read);
    w.end_object();
  }
  w.end_array();
  return std::move(w).take();
}

Result<std::vector<Msg>> read_chat_json(std::string_view text) {
  auto msgs = json::read_document(text, [](Reader& r) -> json::Result<std::vector<Msg>> {
    std::vector<Msg> out;
    // One bad message fails the whole array: no partial list reaches the caller.
    auto done = json::read_array(r, out, read_msg);
    if (!done)
      return std::unexpected(std::move(done.error()));
    return out;
  });
  if (!msgs)
    return std::unexpected(msgs.error().to_error());
  return std::move(*msgs);
}

}  // namespace ombrik::engine
