/*
 * Turns a Request into wire bytes and back. Encoding writes the index of the active alternative
 * and then that alternative's fields; decoding reads the number first and lets it choose the case
 * that reads the fields back in the same order. The code writes no field names, so both directions
 * must change together. The overloads without an Encoder or Decoder parameter only set one up and
 * call the others.
 */
#include "proto/request.hpp"

#include "proto/overloaded.hpp"

namespace ombrik::proto {

// std::visit needs a lambda for each alternative, so adding one to Body without its encoder does
// not compile. The switch in decode_request has no such check and must be extended by hand.
void encode_request(Encoder& out, const Request& request) {
  // The number is the position in Body: Stat stands third, so it goes out as 2 and case 2 reads
  // it. Moving an alternative inside Body renumbers the protocol, so new ones belong at the end.
  out.variant(static_cast<std::uint32_t>(request.body.index()));
  std::visit(Overloaded{
                 [&](const Request::Hello& m) {
                   out.bytes(m.invite);
                   out.bytes(m.secret);
                 },
                 [&](const Request::List& m) { out.text(m.path); },
                 [&](const Request::Stat& m) { out.text(m.path); },
                 [&](const Request::Read& m) {
                   out.text(m.path);
                   out.varint(m.offset);
                   // The flag is written even without a length, since the reader must know whether
                   // a length or the size comes next. An absent `len` gives false, then size; a
                   // `len` of 0 gives true, 0, then size.
                   out.option(m.len.has_value());
                   if (m.len)
                     out.varint(*m.len);
                   out.varint(m.size);
                   out.varint(m.mtime_ns);
                 },
                 [&](const Request::Offer& m) { out.text(m.sdp); },
                 [&](const Request::Search& m) {
                   out.text(m.path);
                   out.text(m.query);
                 },
                 [&](const Request::ListShares&) {},
                 [&](const Request::GetIndex& m) {
                   out.text(m.share);
                   out.option(m.known.has_value());
                   if (m.known)
                     out.bytes(*m.known);
                 },
                 [&](const Request::Chat& m) {
                   out.varint(m.id);
                   out.text(m.group);
                   out.boolean(m.is_private);
                   out.text(m.text);
                   out.varint(m.at);
                 },
                 [&](const Request::GetBlob& m) {
                   // The optional owner precedes the path, so the flag is the first field after
                   // the variant number.
                   out.option(m.owner.has_value());
                   if (m.owner)
                     out.text(*m.owner);
                   out.text(m.path);
                   out.varint(m.size);
                   out.varint(m.mtime_ns);
                 },
             },
             request.body);
}

std::vector<std::uint8_t> encode_request(const Request& request) {
  Encoder out;
  encode_request(out, request);
  return out.take();
}

DecodeResult<Request> decode_request(Decoder& in) {
  OMBRIK_PROTO_TRY(number, in.variant());
  switch (number) {
    // The braces give each case its own scope, which lets names such as `path` and `size` be
    // declared again in later cases.
    case 0: {
      OMBRIK_PROTO_TRY(invite, in.bytes<8>());
      OMBRIK_PROTO_TRY(secret, in.bytes<32>());
      return Request::Hello{invite, secret};
    }
    case 1: {
      OMBRIK_PROTO_TRY(path, in.text());
      return Request::List{std::move(path)};
    }
    case 2: {
      OMBRIK_PROTO_TRY(path, in.text());
      return Request::Stat{std::move(path)};
    }
    case 3: {
      Request::Read m;
      OMBRIK_PROTO_TRY(path, in.text());
      m.path = std::move(path);
      OMBRIK_PROTO_TRY(offset, in.varint());
      m.offset = offset;
      OMBRIK_PROTO_TRY(has_len, in.option());
      // With the flag false, `len` stays empty and the next varint is the size. Reading a length
      // regardless would take the size for it and shift the later fields.
      if (has_len) {
        OMBRIK_PROTO_TRY(len, in.varint());
        m.len = len;
      }
      OMBRIK_PROTO_TRY(size, in.varint());
      m.size = size;
      OMBRIK_PROTO_TRY(mtime_ns, in.varint());
      m.mtime_ns = mtime_ns;
      return m;
    }
    case 4: {
      OMBRIK_PROTO_TRY(sdp, in.text());
      return Request::Offer{std::move(sdp)};
    }
    case 5: {
      // Both fields are strings, so swapping these two reads would still compile and exchange
      // folder and query.
      OMBRIK_PROTO_TRY(path, in.text());
      OMBRIK_PROTO_TRY(query, in.text());
      return Request::Search{std::move(path), std::move(query)};
    }
    case 6:
      return Request::ListShares{};
    case 7: {
      Request::GetIndex m;
      OMBRIK_PROTO_TRY(share, in.text());
      m.share = std::move(share);
      OMBRIK_PROTO_TRY(has_known, in.option());
      if (has_known) {
        OMBRIK_PROTO_TRY(known, in.bytes<32>());
        m.known = known;
      }
      return m;
    }
    case 8: {
      Request::Chat m;
      OMBRIK_PROTO_TRY(id, in.varint());
      m.id = id;
      OMBRIK_PROTO_TRY(group, in.text());
      m.group = std::move(group);
      OMBRIK_PROTO_TRY(is_private, in.boolean());
      m.is_private = is_private;
      OMBRIK_PROTO_TRY(text, in.text());
      m.text = std::move(text);
      OMBRIK_PROTO_TRY(at, in.varint());
      m.at = at;
      return m;
    }
    case 9: {
      Request::GetBlob m;
      OMBRIK_PROTO_TRY(has_owner, in.option());
      if (has_owner) {
        OMBRIK_PROTO_TRY(owner, in.text());
        m.owner = std::move(owner);
      }
      OMBRIK_PROTO_TRY(path, in.text());
      m.path = std::move(path);
      OMBRIK_PROTO_TRY(size, in.varint());
      m.size = size;
      OMBRIK_PROTO_TRY(mtime_ns, in.varint());
      m.mtime_ns = mtime_ns;
      return m;
    }
    // The cases cover 0 to 9, one for each alternative of Body; a number from 10 up is refused
    // here before any field is read.
    default:
      return std::unexpected(DecodeError::kVariantOutOfRange);
  }
}

DecodeResult<Request> decode_request(std::span<const std::uint8_t> body) {
  Decoder in(body);
  return decode_request(in);
}

}  // namespace ombrik::proto
