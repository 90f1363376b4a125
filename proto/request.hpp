// Request: the one message a guest or a family member sends to the computer that serves it, on
// the share protocol, the family protocol and a data channel. Each travels alone on its own
// stream (or as a data channel's first message) and gets one Response.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "proto/encoding.hpp"

namespace ombrik::proto {

struct Request {
  // Opens a share connection: the invitation's 8-byte id and its 32-byte secret.
  struct Hello {
    Bytes8 invite{};
    Bytes32 secret{};
    bool operator==(const Hello&) const = default;
  };
  // Lists a folder.
  struct List {
    std::string path;
    bool operator==(const List&) const = default;
  };
  // Describes one file or folder.
  struct Stat {
    std::string path;
    bool operator==(const Stat&) const = default;
  };
  // Up to `len` bytes (to the end when absent) from `offset`, of the file whose version must
  // still be `size` and `mtime_ns`.
  struct Read {
    std::string path;
    std::uint64_t offset = 0;
    std::optional<std::uint64_t> len;
    std::uint64_t size = 0;
    std::uint64_t mtime_ns = 0;
    bool operator==(const Read&) const = default;
  };
  // A WebRTC offer description.
  struct Offer {
    std::string sdp;
    bool operator==(const Offer&) const = default;
  };
  // Searches the folder `path` for `query`.
  struct Search {
    std::string path;
    std::string query;
    bool operator==(const Search&) const = default;
  };
  // Asks a family member for the shares it lets the requester see.
  struct ListShares {
    bool operator==(const ListShares&) const = default;
  };
  // Asks for a share's index; `known` is the hash of the index already held.
  struct GetIndex {
    std::string share;
    std::optional<Bytes32> known;
    bool operator==(const GetIndex&) const = default;
  };
  // One chat message; `is_private` is the wire field `private` (true: for this member alone).
  struct Chat {
    std::uint64_t id = 0;
    std::string group;
    bool is_private = false;
    std::string text;
    std::uint64_t at = 0;
    bool operator==(const Chat&) const = default;
  };
  // Asks for the content hash of a file: in the member's own share when `owner` is absent, else
  // a copy it keeps of `owner`'s file.
  struct GetBlob {
    std::optional<std::string> owner;
    std::string path;
    std::uint64_t size = 0;
    std::uint64_t mtime_ns = 0;
    bool operator==(const GetBlob&) const = default;
  };

  // The alternative's index is its variant number on the wire.
  using Body =
      std::variant<Hello, List, Stat, Read, Offer, Search, ListShares, GetIndex, Chat, GetBlob>;

  template <class T>
  requires std::is_constructible_v<Body, T&&> &&
      (!std::is_same_v<std::remove_cvref_t<T>, Request>)Request(T&& value)
      : body(std::forward<T>(value)) {}

  bool operator==(const Request&) const = default;

  Body body;
};

// The variant number, then the fields in wire order.
std::vector<std::uint8_t> encode_request(const Request& request);
void encode_request(Encoder& out, const Request& request);

// One Request from the start of `body`; bytes after it are ignored.
DecodeResult<Request> decode_request(std::span<const std::uint8_t> body);
DecodeResult<Request> decode_request(Decoder& in);

}  // namespace ombrik::proto
