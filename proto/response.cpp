/*
 * Turns a Response, and the entry and share records inside it, into wire bytes and back. As with
 * requests, the index of the active alternative goes first and selects the decoding case, and
 * fields are read in the order they were written. Helpers for a single record and for entry lists
 * are shared between several alternatives. The same list layout also serves on its own, without a
 * variant number, through encode_entry_list and decode_entry_list.
 */
#include "proto/response.hpp"

#include "proto/overloaded.hpp"

namespace ombrik::proto {
namespace {

// Entries, Found and encode_entry_list all use this layout, so a change here alters two responses
// and the share index together. An empty list is just the count 0.
void encode_entries(Encoder& out, std::span<const Entry> entries) {
  out.count(entries.size());
  for (const auto& entry : entries)
    encode_entry(out, entry);
}

// The element decoder must consume exactly what encode_entry writes; one field more or less and
// the next entry would start at the wrong place.
DecodeResult<std::vector<Entry>> decode_entries(Decoder& in) {
  return in.list<Entry>([](Decoder& d) { return decode_entry(d); });
}

}  // namespace

// The version is flattened into the entry: {"a.txt", false, {12, 0}} is written as the name,
// false, 12 and 0. decode_entry depends on this order, in which size and time are both plain
// varints and could be swapped unnoticed.
void encode_entry(Encoder& out, const Entry& entry) {
  out.text(entry.name);
  out.boolean(entry.is_dir);
  out.varint(entry.version.size);
  out.varint(entry.version.mtime_ns);
}

DecodeResult<Entry> decode_entry(Decoder& in) {
  Entry entry;
  OMBRIK_PROTO_TRY(name, in.text());
  entry.name = std::move(name);
  OMBRIK_PROTO_TRY(is_dir, in.boolean());
  entry.is_dir = is_dir;
  OMBRIK_PROTO_TRY(size, in.varint());
  entry.version.size = size;
  OMBRIK_PROTO_TRY(mtime_ns, in.varint());
  entry.version.mtime_ns = mtime_ns;
  return entry;
}

void encode_share_info(Encoder& out, const ShareInfo& info) {
  out.text(info.id);
  out.text(info.name);
}

// Id and name are both strings, so only the order of these reads tells them apart.
DecodeResult<ShareInfo> decode_share_info(Decoder& in) {
  OMBRIK_PROTO_TRY(id, in.text());
  OMBRIK_PROTO_TRY(name, in.text());
  return ShareInfo{std::move(id), std::move(name)};
}

void encode_response(Encoder& out, const Response& response) {
  // Position in Body again gives the number: Data stands fourth and goes out as 3, which case 3
  // reads.
  out.variant(static_cast<std::uint32_t>(response.body.index()));
  std::visit(Overloaded{
                 [&](const Response::Welcome& m) {
                   out.text(m.share);
                   out.boolean(m.browse);
                   out.boolean(m.download);
                 },
                 [&](const Response::Entries& m) { encode_entries(out, m.entries); },
                 [&](const Response::Entry& m) { encode_entry(out, m.entry); },
                 [&](const Response::Data& m) { out.varint(m.len); },
                 [&](const Response::Error& m) { out.text(m.text); },
                 [&](const Response::Answer& m) { out.text(m.sdp); },
                 [&](const Response::Found& m) {
                   encode_entries(out, m.entries);
                   out.boolean(m.complete);
                 },
                 [&](const Response::Shares& m) {
                   // Written by hand as a count and then the records, the form that the list call
                   // in case 7 reads back.
                   out.count(m.shares.size());
                   for (const auto& info : m.shares)
                     encode_share_info(out, info);
                 },
                 [&](const Response::Unchanged&) {},
                 [&](const Response::Index& m) {
                   out.bytes(m.hash);
                   // Only the length is part of the message. The index bytes are not held in `m`,
                   // so whoever sends the response has to write them after the frame.
                   out.varint(m.len);
                   out.boolean(m.complete);
                 },
                 [&](const Response::Received&) {},
                 [&](const Response::Blob& m) {
                   out.bytes(m.hash);
                   out.varint(m.size);
                   // A blob without groups still writes its count, 0, so that the list read in
                   // case 11 finds one.
                   out.count(m.groups.size());
                   for (const auto& group : m.groups)
                     out.text(group);
                 },
             },
             response.body);
}

std::vector<std::uint8_t> encode_response(const Response& response) {
  Encoder out;
  encode_response(out, response);
  return out.take();
}

DecodeResult<Response> decode_response(Decoder& in) {
  OMBRIK_PROTO_TRY(number, in.variant());
  switch (number) {
    case 0: {
      Response::Welcome m;
      OMBRIK_PROTO_TRY(share, in.text());
      m.share = std::move(share);
      OMBRIK_PROTO_TRY(browse, in.boolean());
      m.browse = browse;
      OMBRIK_PROTO_TRY(download, in.boolean());
      m.download = download;
      return m;
    }
    case 1: {
      OMBRIK_PROTO_TRY(entries, decode_entries(in));
      return Response::Entries{std::move(entries)};
    }
    case 2: {
      // decode_entry yields the plain record, proto::Entry; the alternative of the same name,
      // Response::Entry, merely wraps it.
      OMBRIK_PROTO_TRY(entry, decode_entry(in));
      return Response::Entry{std::move(entry)};
    }
    case 3: {
      OMBRIK_PROTO_TRY(len, in.varint());
      return Response::Data{len};
    }
    case 4: {
      OMBRIK_PROTO_TRY(text, in.text());
      return Response::Error{std::move(text)};
    }
    case 5: {
      OMBRIK_PROTO_TRY(sdp, in.text());
      return Response::Answer{std::move(sdp)};
    }
    case 6: {
      OMBRIK_PROTO_TRY(entries, decode_entries(in));
      // The flag comes after the list, so it can be read only once all the entries have been
      // consumed.
      OMBRIK_PROTO_TRY(complete, in.boolean());
      return Response::Found{std::move(entries), complete};
    }
    case 7: {
      OMBRIK_PROTO_TRY(shares, in.list<ShareInfo>([](Decoder& d) { return decode_share_info(d); }));
      return Response::Shares{std::move(shares)};
    }
    // No fields follow; the number is the whole message, as for Received.
    case 8:
      return Response::Unchanged{};
    case 9: {
      Response::Index m;
      OMBRIK_PROTO_TRY(hash, in.bytes<32>());
      m.hash = hash;
      OMBRIK_PROTO_TRY(len, in.varint());
      m.len = len;
      OMBRIK_PROTO_TRY(complete, in.boolean());
      m.complete = complete;
      return m;
    }
    case 10:
      return Response::Received{};
    case 11: {
      Response::Blob m;
      OMBRIK_PROTO_TRY(hash, in.bytes<32>());
      m.hash = hash;
      OMBRIK_PROTO_TRY(size, in.varint());
      m.size = size;
      OMBRIK_PROTO_TRY(groups, in.list<std::string>([](Decoder& d) { return d.text(); }));
      m.groups = std::move(groups);
      return m;
    }
    // Reached by numbers from 12 up, and also by a new alternative of Body until it is given a
    // case above.
    default:
      return std::unexpected(DecodeError::kVariantOutOfRange);
  }
}

DecodeResult<Response> decode_response(std::span<const std::uint8_t> body) {
  Decoder in(body);
  return decode_response(in);
}

// No variant number is written, so the result is not a Response body and must be read with
// decode_entry_list.
std::vector<std::uint8_t> encode_entry_list(std::span<const Entry> entries) {
  Encoder out;
  encode_entries(out, entries);
  return out.take();
}

// Unlike the other decoders here, this one returns a Result, so the DecodeError is turned into
// text and attached as the cause.
Result<std::vector<Entry>> decode_entry_list(std::span<const std::uint8_t> bytes) {
  Decoder in(bytes);
  auto entries = decode_entries(in);
  if (!entries)
    return fail("invalid message", Error(std::string(decode_error_text(entries.error()))));
  // The list is moved out of the DecodeResult into a new Result, because the two carry different
  // error types.
  return std::move(*entries);
}

}  // namespace ombrik::proto
