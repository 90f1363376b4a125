/*
 * Writes the list of sent files as a JSON array and reads it back. write_sent appends one object
 * to whatever writer it is given, and serialize_recent calls it per element; read_sent takes the
 * same six keys by their position in kSentFields. One failing element makes parse_recent_json
 * return the error instead of the list.
 */
#include "desktop/records/sent.hpp"

#include "platform/json/reader.hpp"

namespace ombrik::desktop {
namespace {

// No key is optional: an object without "family" fails the whole list, although Sent has a default
// for it.
constexpr json::Field kSentFields[] = {{"invite"}, {"share"}, {"path"},
                                       {"size"},   {"at"},    {"family"}};

json::Result<Sent> read_sent(json::Reader& in) {
  Sent sent;
  auto read = in.object("struct Sent", kSentFields, [&](std::size_t field) -> json::Result<void> {
    switch (field) {
      case 0:
        return json::assign(sent.invite, in.string());
      case 1:
        return json::assign(sent.share, in.string());
      case 2:
        return json::assign(sent.path, in.string());
      case 3:
        return json::assign(sent.size, in.u64());
      case 4:
        return json::assign(sent.at, in.u64());
      default:
        return json::assign(sent.family, in.boolean());
    }
  });
  if (!read)
    return std::unexpected(std::move(read.error()));
  return sent;
}

}  // namespace

void write_sent(json::Writer& out, const Sent& sent) {
  out.begin_object();
  out.key("invite").string(sent.invite);
  out.key("share").string(sent.share);
  out.key("path").string(sent.path);
  out.key("size").u64(sent.size);
  out.key("at").u64(sent.at);
  out.key("family").boolean(sent.family);
  out.end_object();
}

std::string serialize_recent(std::span<const Sent> sent) {
  json::Writer out;
  out.begin_array();
  for (const auto& s : sent)
    write_sent(out, s);
  out.end_array();
  return std::move(out).take();
}

json::Result<std::vector<Sent>> parse_recent_json(std::string_view content) {
  // The return type is spelled out because the two return statements have different types, an
  // unexpected error and a vector.
  return json::read_document(content, [](json::Reader& in) -> json::Result<std::vector<Sent>> {
    std::vector<Sent> list;
    if (auto read = json::read_array(in, list, read_sent); !read)
      return std::unexpected(std::move(read.error()));
    return list;
  });
}

}  // namespace ombrik::desktop
