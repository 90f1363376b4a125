/*
 * Turns entry states into their stored bytes and back, merges two states of one blob, and prints
 * them for dumps and logs. Encoding appends tags and varints in a fixed order, and decoding walks
 * the same order with a Reader whose position moves past each field, so the tag numbers and field
 * order of the two must change together. Decoding stops at the first error and returns no partial
 * state. The functions share no state and work only on their arguments.
 */
#include "ovra-blobs/store/fs/meta/entry_state.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "ovra-blobs/api/hash.hpp"
#include "platform/base/leb128.hpp"
#include "platform/base/unicode.hpp"

namespace ovra_blobs {

namespace {

// Writes seven bits at a time, lowest first, with the top bit set on each byte but the last. 300
// gives 0x2C with the top bit set, 0xAC, then 300 >> 7 = 2 as 0x02. The loop tests at its end so
// that zero still yields one byte, 0x00.
void write_u64(EncodedEntryState& out, std::uint64_t value) {
  do {
    std::uint8_t byte = value & 0x7F;
    value >>= 7;
    if (value != 0)
      byte |= 0x80;
    out.push_back(byte);
  } while (value != 0);
}

EntryStateDecodeError decode_error(ombrik::leb128::ReadError error) {
  return error == ombrik::leb128::ReadError::kUnexpectedEnd ? EntryStateDecodeError::kUnexpectedEnd
                                                            : EntryStateDecodeError::kVarintTooLong;
}

// A cursor over the stored bytes.
struct Reader {
  std::span<const std::uint8_t> in;
  // Must not pass in.size(): the checks below compute in.size() - pos unsigned, which would wrap
  // to a huge value.
  std::size_t pos = 0;

  std::expected<std::uint32_t, EntryStateDecodeError> variant() {
    auto v = ombrik::leb128::read_u32(in, pos);
    if (!v)
      return std::unexpected(decode_error(v.error()));
    return *v;
  }
  std::expected<std::uint64_t, EntryStateDecodeError> u64() {
    auto v = ombrik::leb128::read_u64(in, pos);
    if (!v)
      return std::unexpected(decode_error(v.error()));
    return *v;
  }
  std::expected<std::uint8_t, EntryStateDecodeError> byte() {
    if (pos >= in.size())
      return std::unexpected(EntryStateDecodeError::kUnexpectedEnd);
    return in[pos++];
  }
};

// Evaluates a read once, returns its error from the enclosing function, or else declares `var`
// with the value. It expands to several statements, so it needs a braced scope: the case labels
// below have their own blocks because a switch may not jump past these declarations.
#define TRY_READ(var, expr)                       \
  auto var##_result = (expr);                     \
  if (!var##_result)                              \
    return std::unexpected(var##_result.error()); \
  auto var = *var##_result

std::expected<DataLocation, EntryStateDecodeError> read_data_location(Reader& r) {
  TRY_READ(variant, r.variant());
  switch (variant) {
    case 0:
      return DataLocation{DataLocation::Inline{}};
    case 1: {
      TRY_READ(size, r.u64());
      return DataLocation{DataLocation::Owned{size}};
    }
    case 2: {
      TRY_READ(count, r.u64());
      DataLocation::External external;
      // The count comes from the input, so it is not trusted for the allocation. Each path takes
      // at least its length byte, so a count above the bytes left cannot be met: reserving is
      // skipped and the loop ends in kUnexpectedEnd. A plausible count reserves at most 32768
      // entries up front, and the vector grows beyond that as paths are really read.
      if (count <= r.in.size() - r.pos)
        external.paths.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, 32768)));
      for (std::uint64_t i = 0; i < count; ++i) {
        TRY_READ(length, r.u64());
        // Compares the full 64-bit length with the bytes left before narrowing it to size_t.
        // Adding it to pos instead could overflow and let a huge length pass.
        if (length > r.in.size() - r.pos)
          return std::unexpected(EntryStateDecodeError::kUnexpectedEnd);
        auto text = r.in.subspan(r.pos, static_cast<std::size_t>(length));
        if (!ombrik::unicode::is_valid_utf8(text))
          return std::unexpected(EntryStateDecodeError::kInvalidUtf8);
        external.paths.emplace_back(std::string(text.begin(), text.end()));
        r.pos += static_cast<std::size_t>(length);
      }
      TRY_READ(size, r.u64());
      external.size = size;
      return DataLocation{std::move(external)};
    }
    default:
      return std::unexpected(EntryStateDecodeError::kUndefinedVariant);
  }
}

std::expected<OutboardLocation, EntryStateDecodeError> read_outboard_location(Reader& r) {
  TRY_READ(variant, r.variant());
  switch (variant) {
    case 0:
      return OutboardLocation{OutboardLocation::Inline{}};
    case 1:
      return OutboardLocation{OutboardLocation::Owned{}};
    case 2:
      return OutboardLocation{OutboardLocation::NotNeeded{}};
    default:
      return std::unexpected(EntryStateDecodeError::kUndefinedVariant);
  }
}

// A path between double quotes, backslashes and double quotes escaped.
std::string quoted(const std::filesystem::path& path) {
  std::string out = "\"";
  for (char c : path.native()) {
    // Only these two characters need the escape: a"b becomes "a\"b", and other bytes, control
    // characters included, pass through unchanged.
    if (c == '\\' || c == '"')
      out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string path_list(const std::vector<std::filesystem::path>& paths) {
  std::string out = "[";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i > 0)
      out += ", ";
    out += quoted(paths[i]);
  }
  return out + "]";
}

std::string size_option(const std::optional<std::uint64_t>& size) {
  return size ? fmt::format("Some({})", *size) : std::string("None");
}

}  // namespace

// Gives the shape that decode_entry_state returns, in which Inline locations have no bytes.
// Equality compares attached bytes too, so an in-memory state has to be reduced this way before it
// is compared with a decoded one.
EntryState EntryState::stored_form() const {
  const Complete* c = as_complete();
  if (c == nullptr)
    return *this;
  return complete(
      c->data_location.is_inline() ? DataLocation{DataLocation::Inline{}} : c->data_location,
      c->outboard_location.is_inline() ? OutboardLocation{OutboardLocation::Inline{}}
                                       : c->outboard_location);
}

// Attached Inline bytes are left out without notice, so the caller has to store them separately.
// Complete with Owned(20000) and NotNeeded becomes 00 01 A0 9C 01 02: the state tag, the data tag,
// the size in three bytes, and the outboard tag. Partial with size 5 becomes 01 01 05.
std::expected<EncodedEntryState, IoError> encode_entry_state(const EntryState& state) {
  EncodedEntryState out;
  if (const auto* partial = state.as_partial()) {
    out.push_back(0x01);
    out.push_back(partial->size ? 0x01 : 0x00);
    if (partial->size)
      write_u64(out, *partial->size);
    return out;
  }
  // Not partial means Complete, the variant's only other alternative, so this get does not throw.
  const auto& complete = std::get<EntryState::Complete>(state.value);
  out.push_back(0x00);
  const auto& data = complete.data_location.value;
  if (std::holds_alternative<DataLocation::Inline>(data)) {
    out.push_back(0x00);
  } else if (const auto* owned = std::get_if<DataLocation::Owned>(&data)) {
    out.push_back(0x01);
    write_u64(out, owned->size);
  } else {
    const auto& external = std::get<DataLocation::External>(data);
    out.push_back(0x02);
    write_u64(out, external.paths.size());
    for (const auto& path : external.paths) {
      const std::string& text = path.native();
      // Checked here because decoding rejects such a path, which would make the whole entry
      // unreadable. Returning discards the local buffer, so the caller sees no half-written
      // encoding.
      if (!ombrik::unicode::is_valid_utf8(text)) {
        return std::unexpected(
            IoError(IoErrorKind::kInvalidInput,
                    fmt::format("cannot store the path {}: it is not valid UTF-8", quoted(path))));
      }
      write_u64(out, text.size());
      out.insert(out.end(), text.begin(), text.end());
    }
    write_u64(out, external.size);
  }
  const auto& outboard = complete.outboard_location.value;
  // These tags are the case numbers of read_outboard_location.
  out.push_back(std::holds_alternative<OutboardLocation::Inline>(outboard)  ? 0x00
                : std::holds_alternative<OutboardLocation::Owned>(outboard) ? 0x01
                                                                            : 0x02);
  return out;
}

const char* entry_state_decode_error_text(EntryStateDecodeError error) {
  switch (error) {
    case EntryStateDecodeError::kUnexpectedEnd:
      return "unexpected end of input";
    case EntryStateDecodeError::kVarintTooLong:
      return "varint too long";
    case EntryStateDecodeError::kUndefinedVariant:
      return "undefined variant";
    case EntryStateDecodeError::kBadOptionMarker:
      return "bad option marker";
    case EntryStateDecodeError::kInvalidUtf8:
      break;
  }
  // Reached through the break of the last case; a value outside the enumerators would get this
  // text too.
  return "path is not valid UTF-8";
}

std::expected<EntryState, EntryStateDecodeError> decode_entry_state(
    std::span<const std::uint8_t> bytes) {
  Reader r{bytes};
  TRY_READ(variant, r.variant());
  if (variant == 1) {
    // The marker is one raw byte, not a varint, so 0x80 is a bad marker here rather than the start
    // of a longer number.
    TRY_READ(marker, r.byte());
    if (marker == 0x00)
      return EntryState::partial(std::nullopt);
    if (marker != 0x01)
      return std::unexpected(EntryStateDecodeError::kBadOptionMarker);
    TRY_READ(size, r.u64());
    return EntryState::partial(size);
  }
  if (variant != 0)
    return std::unexpected(EntryStateDecodeError::kUndefinedVariant);
  TRY_READ(data, read_data_location(r));
  TRY_READ(outboard, read_outboard_location(r));
  return EntryState::complete(std::move(data), std::move(outboard));
}

#undef TRY_READ

// The order of the arguments matters: the old state supplies the outboard and the first size in
// error texts, while a new Owned or Inline location takes precedence over the old one as described
// in the header.
ActorResult<EntryState> entry_state_union(const EntryState& old_state,
                                          const EntryState& new_state) {
  const auto* old_partial = old_state.as_partial();
  const auto* new_partial = new_state.as_partial();
  if (old_partial && new_partial) {
    // Only two known sizes can clash: 5 with none keeps 5, but 5 with 7 is an error.
    if (old_partial->size && new_partial->size && *old_partial->size != *new_partial->size) {
      return std::unexpected(ActorError::inconsistent(
          fmt::format("validated size mismatch {} {}", *old_partial->size, *new_partial->size)));
    }
    return EntryState::partial(old_partial->size ? old_partial->size : new_partial->size);
  }
  // Both partial was handled above, so the other state is complete here and is returned whole,
  // without comparing its size with a verified partial size.
  if (old_partial)
    return new_state;
  if (new_partial)
    return old_state;

  const auto& old_c = std::get<EntryState::Complete>(old_state.value);
  const auto& new_c = std::get<EntryState::Complete>(new_state.value);
  const DataLocation& od = old_c.data_location;
  const DataLocation& nd = new_c.data_location;
  DataLocation data;
  if (nd.is_owned()) {
    data = nd;
  } else if (od.is_owned()) {
    data = od;
  } else if (nd.is_inline()) {
    data = nd;
  } else if (od.is_external() && nd.is_external()) {
    const auto& a = std::get<DataLocation::External>(od.value);
    const auto& b = std::get<DataLocation::External>(nd.value);
    // Both lists must describe the same content, so differing sizes fail before any paths are
    // joined.
    if (a.size != b.size) {
      return std::unexpected(
          ActorError::inconsistent(fmt::format("complete size mismatch {} {}", a.size, b.size)));
    }
    DataLocation::External both{a.paths, a.size};
    both.paths.insert(both.paths.end(), b.paths.begin(), b.paths.end());
    // std::unique drops only adjacent duplicates, hence the sort first: /b, /a joined with /a, /c
    // sorts to /a, /a, /b, /c and ends as /a, /b, /c.
    std::sort(both.paths.begin(), both.paths.end());
    both.paths.erase(std::unique(both.paths.begin(), both.paths.end()), both.paths.end());
    data = DataLocation{std::move(both)};
  } else {
    // What remains is an old Inline with a new External: the blob stays in the table, and the
    // external paths are dropped.
    data = od;
  }
  // The new outboard is not looked at, even where the new data location was chosen. Bytes attached
  // to an old Inline outboard come along.
  return EntryState::complete(std::move(data), old_c.outboard_location);
}

// Inline prints no length or address, so the dump reads the same whether or not bytes are
// attached. The doubled braces are fmt's escape for a single one.
std::string entry_state_debug(const EntryState& state) {
  if (const auto* partial = state.as_partial())
    return fmt::format("Partial {{ size: {} }}", size_option(partial->size));
  const auto& complete = std::get<EntryState::Complete>(state.value);
  std::string data;
  if (const auto* owned = std::get_if<DataLocation::Owned>(&complete.data_location.value))
    data = fmt::format("Owned({})", owned->size);
  else if (const auto* ext = std::get_if<DataLocation::External>(&complete.data_location.value))
    data = fmt::format("External({}, {})", path_list(ext->paths), ext->size);
  else
    data = "Inline(())";
  const auto& outboard = complete.outboard_location.value;
  const char* ob = std::holds_alternative<OutboardLocation::Inline>(outboard)  ? "Inline(())"
                   : std::holds_alternative<OutboardLocation::Owned>(outboard) ? "Owned"
                                                                               : "NotNeeded";
  return fmt::format("Complete {{ data_location: {}, outboard_location: {} }}", data, ob);
}

// Unlike the dump form, shows the length of the attached bytes and a fingerprint of their address,
// so log lines can tell two buffers apart. A state without attached bytes, such as one just
// decoded, reports what its empty buffer gives.
std::string entry_state_fmt_short(const EntryState& state) {
  if (const auto* partial = state.as_partial())
    return fmt::format("Partial {{ size: {} }}", size_option(partial->size));
  const auto& complete = std::get<EntryState::Complete>(state.value);
  std::string data;
  if (const auto* in = std::get_if<DataLocation::Inline>(&complete.data_location.value))
    data = fmt::format("Inline({}, addr={})", in->bytes.size(),
                       address_fingerprint(in->bytes.address()));
  else if (const auto* owned = std::get_if<DataLocation::Owned>(&complete.data_location.value))
    data = fmt::format("Owned({})", owned->size);
  else {
    const auto& ext = std::get<DataLocation::External>(complete.data_location.value);
    data = fmt::format("External({}, {})", path_list(ext.paths), ext.size);
  }
  std::string outboard;
  if (const auto* in = std::get_if<OutboardLocation::Inline>(&complete.outboard_location.value))
    outboard = fmt::format("Inline({})", in->bytes.size());
  else if (complete.outboard_location.is_owned())
    outboard = "Owned";
  else
    outboard = "NotNeeded";
  return fmt::format("Complete {{ data: {}, outboard: {} }}", data, outboard);
}

}  // namespace ovra_blobs
