/*
 * Builds the debug texts by appending to a string the caller owns, so nested values need no
 * temporaries. The overload for a response picks a lambda by the variant's alternative, which
 * writes its fields and calls the overloads for entries, versions and shares in turn. RecordWriter
 * and append_list place the separators, leaving the callers to write only values. Every text value
 * passes through append_debug_text, which is what keeps the result on one line whatever the text
 * holds.
 */
#include "proto/debug_text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <iterator>
#include <variant>

#include "proto/overloaded.hpp"

namespace ombrik::proto {
namespace {

bool needs_code_point_escape(UChar32 c) {
  if (c == ' ')
    return false;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_UNASSIGNED:
    case U_PRIVATE_USE_CHAR:
    case U_SURROGATE:
      return true;
    default:
      return u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND) != 0;
  }
}

void append_bool(std::string& out, bool value) {
  out += value ? "true" : "false";
}

void append_number(std::string& out, std::uint64_t value) {
  fmt::format_to(std::back_inserter(out), "{}", value);
}

void append_hash(std::string& out, const Bytes32& hash) {
  out += '[';
  for (std::size_t i = 0; i < hash.size(); ++i) {
    if (i > 0)
      out += ", ";
    // The byte widens to 64 bits in the call, so it prints as a number and not as a character:
    // 0x0A becomes 10.
    append_number(out, hash[i]);
  }
  out += ']';
}

// Calls `append_one(out, item)` for each element and writes the separators itself, so the callback
// must append the value alone. An empty list gives "[]".
template <class T, class AppendOne>
void append_list(std::string& out, const std::vector<T>& items, AppendOne&& append_one) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0)
      out += ", ";
    append_one(out, items[i]);
  }
  out += ']';
}

void append_entries(std::string& out, const std::vector<Entry>& entries) {
  // The lambda is needed because append_debug is an overloaded name, from which the template could
  // not deduce a callback type.
  append_list(out, entries, [](std::string& o, const Entry& e) { append_debug(o, e); });
}

// Writes "Name { " on construction, ", " between fields and " }" at the end.
class RecordWriter {
 public:
  // Keeps a reference to `out`, which must outlive the writer. Values go straight into that same
  // string between the calls to field().
  RecordWriter(std::string& out, std::string_view name) : out_(out) {
    out_ += name;
    out_ += " { ";
  }
  // Returns the output string so that the value can be appended right after "name: ". That value
  // must be complete before the next call, which starts with the separator. A version of size 5
  // and time 7 gives "Version { size: 5, mtime_ns: 7 }".
  std::string& field(std::string_view name) {
    if (!first_)
      out_ += ", ";
    first_ = false;
    out_ += name;
    out_ += ": ";
    return out_;
  }
  // Must be called once after the last field; there is no destructor to close the brace.
  void end() { out_ += " }"; }

 private:
  std::string& out_;
  bool first_ = true;  // no separator before the first field
};

}  // namespace

void append_debug_text(std::string& out, std::string_view text) {
  out += '"';
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  for (std::size_t pos = 0; pos < text.size();) {
    // One code point at a time, so that ICU's 32-bit lengths hold for a text of any size.
    std::int32_t i = 0;
    // Four bytes hold the longest UTF-8 sequence. Near the end the window shrinks to what is left,
    // so a sequence cut short there is reported as ill-formed and nothing past the text is read.
    std::int32_t window = static_cast<std::int32_t>(std::min<std::size_t>(4, text.size() - pos));
    UChar32 c;
    // Moves `i` past at least one byte even when the input is ill-formed, which guarantees that
    // the loop ends, and sets `c` negative in that case. The bytes 61 FF 62 thus give a, U+FFFD,
    // b.
    U8_NEXT(s + pos, i, window, c);
    std::string_view bytes = text.substr(pos, static_cast<std::size_t>(i));
    pos += static_cast<std::size_t>(i);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (c < 0) {
          out += "\xEF\xBF\xBD";  // U+FFFD
        } else if (needs_code_point_escape(c)) {
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
          // A printable character is copied as its original bytes, with no need to encode it
          // again.
          out += bytes;
        }
    }
  }
  out += '"';
}

void append_debug(std::string& out, const Version& version) {
  RecordWriter r(out, "Version");
  append_number(r.field("size"), version.size);
  append_number(r.field("mtime_ns"), version.mtime_ns);
  r.end();
}

void append_debug(std::string& out, const Entry& entry) {
  RecordWriter r(out, "Entry");
  append_debug_text(r.field("name"), entry.name);
  append_bool(r.field("is_dir"), entry.is_dir);
  append_debug(r.field("version"), entry.version);
  r.end();
}

void append_debug(std::string& out, const ShareInfo& info) {
  RecordWriter r(out, "ShareInfo");
  append_debug_text(r.field("id"), info.id);
  append_debug_text(r.field("name"), info.name);
  r.end();
}

void append_debug(std::string& out, const Response& response) {
  // There is no catch-all lambda, so an alternative added to the response body needs its own
  // lambda here before this compiles.
  std::visit(Overloaded{
                 [&](const Response::Welcome& m) {
                   RecordWriter r(out, "Welcome");
                   append_debug_text(r.field("share"), m.share);
                   append_bool(r.field("browse"), m.browse);
                   append_bool(r.field("download"), m.download);
                   r.end();
                 },
                 [&](const Response::Entries& m) {
                   out += "Entries(";
                   append_entries(out, m.entries);
                   out += ')';
                 },
                 [&](const Response::Entry& m) {
                   out += "Entry(";
                   append_debug(out, m.entry);
                   out += ')';
                 },
                 [&](const Response::Data& m) {
                   RecordWriter r(out, "Data");
                   append_number(r.field("len"), m.len);
                   r.end();
                 },
                 [&](const Response::Error& m) {
                   out += "Error(";
                   // The message is quoted and escaped like any other text, so a quote or
                   // parenthesis inside it cannot be taken for the end of Error(...).
                   append_debug_text(out, m.text);
                   out += ')';
                 },
                 [&](const Response::Answer& m) {
                   RecordWriter r(out, "Answer");
                   append_debug_text(r.field("sdp"), m.sdp);
                   r.end();
                 },
                 [&](const Response::Found& m) {
                   RecordWriter r(out, "Found");
                   append_entries(r.field("entries"), m.entries);
                   append_bool(r.field("complete"), m.complete);
                   r.end();
                 },
                 [&](const Response::Shares& m) {
                   out += "Shares(";
                   append_list(out, m.shares,
                               [](std::string& o, const ShareInfo& s) { append_debug(o, s); });
                   out += ')';
                 },
                 [&](const Response::Unchanged&) { out += "Unchanged"; },
                 [&](const Response::Index& m) {
                   RecordWriter r(out, "Index");
                   append_hash(r.field("hash"), m.hash);
                   append_number(r.field("len"), m.len);
                   append_bool(r.field("complete"), m.complete);
                   r.end();
                 },
                 [&](const Response::Received&) { out += "Received"; },
                 [&](const Response::Blob& m) {
                   RecordWriter r(out, "Blob");
                   append_hash(r.field("hash"), m.hash);
                   append_number(r.field("size"), m.size);
                   append_list(
                       r.field("groups"), m.groups,
                       [](std::string& o, const std::string& g) { append_debug_text(o, g); });
                   r.end();
                 },
             },
             response.body);
}

}  // namespace ombrik::proto
