// Response: the one message with which a serving computer answers a Request. `Data` and `Index`
// are followed on the same stream by exactly `len` raw bytes, outside the frame.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/base/error.hpp"
#include "proto/encoding.hpp"

namespace ombrik::proto {

// The state of a file: a later Read or GetBlob carries it back to prove the file is unchanged.
struct Version {
  std::uint64_t size = 0;      // bytes
  std::uint64_t mtime_ns = 0;  // last modification, nanoseconds since the Unix epoch
  bool operator==(const Version&) const = default;
};

// One file or folder of a listing, a search or a share index. `name` is the file name in a
// listing, the path below the searched folder in a search, the path below the root in an index.
struct Entry {
  std::string name;
  bool is_dir = false;
  Version version;
  bool operator==(const Entry&) const = default;
};

// One share that a family member lets the requester see.
struct ShareInfo {
  std::string id;
  std::string name;
  bool operator==(const ShareInfo&) const = default;
};

struct Response {
  // Answers a valid Hello: the share's name and the guest's rights.
  struct Welcome {
    std::string share;
    bool browse = false;
    bool download = false;
    bool operator==(const Welcome&) const = default;
  };
  // Answers List.
  struct Entries {
    std::vector<proto::Entry> entries;
    bool operator==(const Entries&) const = default;
  };
  // Answers Stat.
  struct Entry {
    proto::Entry entry;
    bool operator==(const Entry&) const = default;
  };
  // Answers Read: `len` file bytes follow the frame.
  struct Data {
    std::uint64_t len = 0;
    bool operator==(const Data&) const = default;
  };
  // Any request may be refused with an English text for the requester.
  struct Error {
    std::string text;
    bool operator==(const Error&) const = default;
  };
  // Answers Offer with the answer description.
  struct Answer {
    std::string sdp;
    bool operator==(const Answer&) const = default;
  };
  // Answers Search; `complete` is false when the search stopped early.
  struct Found {
    std::vector<proto::Entry> entries;
    bool complete = false;
    bool operator==(const Found&) const = default;
  };
  // Answers ListShares.
  struct Shares {
    std::vector<ShareInfo> shares;
    bool operator==(const Shares&) const = default;
  };
  // Answers GetIndex when `known` is the current index's hash.
  struct Unchanged {
    bool operator==(const Unchanged&) const = default;
  };
  // Answers GetIndex otherwise: `len` index bytes (an encoded entry list) follow the frame.
  struct Index {
    Bytes32 hash{};
    std::uint64_t len = 0;
    bool complete = false;
    bool operator==(const Index&) const = default;
  };
  // Answers an accepted Chat.
  struct Received {
    bool operator==(const Received&) const = default;
  };
  // Answers GetBlob: the content hash, its size and the groups through which it may be fetched.
  struct Blob {
    Bytes32 hash{};
    std::uint64_t size = 0;
    std::vector<std::string> groups;
    bool operator==(const Blob&) const = default;
  };

  // The alternative's index is its variant number on the wire.
  using Body = std::variant<Welcome, Entries, Entry, Data, Error, Answer, Found, Shares, Unchanged,
                            Index, Received, Blob>;

  template <class T>
  requires std::is_constructible_v<Body, T&&> &&
      (!std::is_same_v<std::remove_cvref_t<T>, Response>)Response(T&& value)
      : body(std::forward<T>(value)) {}

  bool operator==(const Response&) const = default;

  Body body;
};

// The variant number, then the fields in wire order.
std::vector<std::uint8_t> encode_response(const Response& response);
void encode_response(Encoder& out, const Response& response);

// One Response from the start of `body`; bytes after it are ignored.
DecodeResult<Response> decode_response(std::span<const std::uint8_t> body);
DecodeResult<Response> decode_response(Decoder& in);

void encode_entry(Encoder& out, const Entry& entry);
DecodeResult<Entry> decode_entry(Decoder& in);
void encode_share_info(Encoder& out, const ShareInfo& info);
DecodeResult<ShareInfo> decode_share_info(Decoder& in);

// A varint count, then each entry: the bytes of a share index.
std::vector<std::uint8_t> encode_entry_list(std::span<const Entry> entries);
// The entries of `bytes` (bytes after the list are ignored), or "invalid message" with the
// decoder's error as its cause.
Result<std::vector<Entry>> decode_entry_list(std::span<const std::uint8_t> bytes);

}  // namespace ombrik::proto
