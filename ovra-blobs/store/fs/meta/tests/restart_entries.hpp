// The entries that the restart tests' first run stores, one of each kind the recovery pass
// tells apart, with the files each has on disk, and what a pass makes of them.
#pragma once

#include <string>
#include <vector>

#include "ovra-blobs/store/fs/meta/tests/meta_fixture.hpp"

namespace ovra_blobs::testing {

struct RestartEntry {
  const char* name;
  EntryState state;             // as stored, with its inline bytes
  std::vector<FilePart> files;  // written by the first run, each holding the part's name
  // After a recovery pass:
  EntryState recovered;
  std::optional<std::uint64_t> sizes_slot;  // where the sizes file holds the size, if written
};

inline std::string inline_bytes(char c, std::size_t n) {
  return std::string(n, c);
}

inline const std::vector<RestartEntry>& restart_entries() {
  using P = FilePart;
  static const std::vector<RestartEntry> entries = {
      {"partial",
       EntryState::partial(100),
       {P::Data, P::Outboard, P::Sizes, P::Bitfield},
       EntryState::partial(100),
       std::nullopt},
      {"external",
       complete(data_external({"/elsewhere/x"}, 40000), outboard_owned()),
       {P::Outboard, P::Bitfield},
       complete(data_external({"/elsewhere/x"}, 40000), outboard_owned()),
       std::nullopt},
      {"inline",
       complete(data_inline(inline_bytes('n', 300)), outboard_none()),
       {P::Bitfield},
       complete(data_inline(inline_bytes('n', 300)), outboard_none()),
       std::nullopt},
      {"inline data, owned outboard",
       complete(data_inline(inline_bytes('i', 1000)), outboard_owned()),
       {P::Outboard, P::Bitfield},
       EntryState::partial(1000),
       0},
      {"owned data, inline outboard",
       complete(data_owned(16385), outboard_inline(inline_bytes('o', 64))),
       {P::Data, P::Bitfield},
       EntryState::partial(16385),
       8},
      {"owned data of one byte",
       complete(data_owned(1), outboard_owned()),
       {P::Data, P::Outboard, P::Bitfield},
       EntryState::partial(1),
       0},
      {"owned data of 16384 bytes",
       complete(data_owned(16384), outboard_none()),
       {P::Data, P::Bitfield},
       EntryState::partial(16384),
       0},
      {"owned data of no bytes",
       complete(data_owned(0), outboard_none()),
       {P::Data},
       EntryState::partial(0),
       0},
  };
  return entries;
}

inline Hash restart_hash(const RestartEntry& e) {
  return Hash::of(std::string("restart ") + e.name);
}

}  // namespace ovra_blobs::testing
