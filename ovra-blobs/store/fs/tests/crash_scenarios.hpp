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

// The crash blob's items, whole; the first parent after a leaf closes the stream's first group.
inline std::vector<ImportVerifiedItem> crash_items() {
  return verified_items(crash_blob(), verified_tree::ChunkRanges::all());
}
inline std::size_t first_group_end(const std::vector<ImportVerifiedItem>& items) {
  const auto is_leaf = [&](std::size_t i) {
    return std::holds_alternative<ImportVerifiedItem::Leaf>(items[i].value);
  };
  std::size_t i = 1;
  while (i < items.size() && (is_leaf(i) || !is_leaf(i - 1)))
    ++i;
  return i;
}
// The chunks of the leaves of the first group.
inline verified_tree::ChunkRanges first_group() {
  const auto items = crash_items();
  verified_tree::ChunkRanges covered;
  for (std::size_t i = 0; i < first_group_end(items); ++i)
    if (const auto* leaf = std::get_if<ImportVerifiedItem::Leaf>(&items[i].value))
      covered |= chunk_ranges_of_bytes(leaf->offset, leaf->data.size());
  return covered;
}

// The file the finishing tests import: large enough for a data file and an outboard file.
inline constexpr std::size_t kFinishSize = 4210689 + 4096;

// The child program: ovra_blobs_store_child <store root> <scenario> [<file to import>]
//   partial-shutdown   imports first_half(), shuts the store down cleanly, exits 0
//   partial-kill       imports first_half(), keeps an observer on it, kills itself
//   almost-kill        imports all_but_last(), keeps an observer on it, kills itself
//   batches-kill       imports the first group, and the rest of the stream while that group's
//                      batch is being written; kills itself as the next batch starts
//   finish-<step>      imports the file by Copy and kills itself at that step of finishing it
//                      ("moving data", "moving outboard", "recorded")
inline std::string finish_scenario(std::string_view step) {
  return "finish-" + std::string(step);
}

}  // namespace ovra_blobs::testing
