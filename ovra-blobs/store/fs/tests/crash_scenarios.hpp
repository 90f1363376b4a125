// What the crash tests and their child process share: the blob they import, the parts they
// import of it, and the scenarios the child runs before it ends itself.
#pragma once

#include "ovra-blobs/store/fs/tests/store_fixture.hpp"

namespace ovra_blobs::testing {

// 40 chunk groups, the last one short.
inline const std::vector<std::uint8_t>& crash_blob() {
  static const std::vector<std::uint8_t> data = make_data(40 * 16384 - 77, 11);
  return data;
}
inline Hash crash_hash() {
  return Hash::of(crash_blob());
}
// Groups 0 to 19.
inline verified_tree::ChunkRanges first_half() {
  return chunks({0, 20 * 16});
}
// Every group but the last.
inline verified_tree::ChunkRanges all_but_last() {
  return chunks({0, 39 * 16});
}

// The file the finishing tests import: large enough for a data file and an outboard file.
inline constexpr std::size_t kFinishSize = 4210689 + 4096;

// The child program: ovra_blobs_store_child <store root> <scenario> [<file to import>]
//   partial-shutdown   imports first_half(), shuts the store down cleanly, exits 0
//   partial-kill       imports first_half(), keeps an observer on it, kills itself
//   almost-kill        imports all_but_last(), keeps an observer on it, kills itself
//   finish-<step>      imports the file by Copy and kills itself at that step of finishing it
//                      ("moving data", "moving outboard", "recorded")
inline std::string finish_scenario(std::string_view step) {
  return "finish-" + std::string(step);
}

}  // namespace ovra_blobs::testing
