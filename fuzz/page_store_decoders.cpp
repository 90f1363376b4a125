// Every decoder of bytes read from a database file, then the operations that later work on what
// was decoded: none may stop the process, whatever the bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "kelm/tree_store/page_store/allocator_state.hpp"
#include "kelm/tree_store/page_store/header.hpp"
#include "kelm/tree_store/page_store/region_tracker.hpp"
#include "kelm/tree_store/page_store/savepoint_record.hpp"
#include "kelm/tree_store/page_store/table_definition.hpp"

namespace {

using namespace kelm;

// The first input byte picks one of five routines, and the rest is the data it decodes. A routine
// whose decoder refuses the bytes returns at once; otherwise it goes on to change, measure or
// encode the decoded object. Results are not compared with expected values: a run passes by coming
// to its end.
void header(std::span<const uint8_t> b) {
  if (b.size() < kDatabaseHeaderSize + 8) {
    return;
  }
  uint64_t file_length = 0;
  for (int i = 0; i < 8; ++i) {
    // The first eight bytes are the file length, highest byte first: 00 00 00 00 00 00 10 00 gives
    // 4096. Taking it from the input lets the fuzzer vary it independently of the header that
    // follows.
    file_length = file_length << 8 | b[i];
  }
  auto h = read_database_header(b.subspan(8).first<kDatabaseHeaderSize>(), 4096);
  if (!h) {
    return;
  }
  const auto written = write_database_header(*h, true);
  (void)written;
  // The layout is computed only for a header that passed the check against this length.
  if (header_check_layout(*h, file_length)) {
    const FileLayout layout = header_layout(*h);
    (void)layout_file_length(layout);
  }
}

void bitmap(std::span<const uint8_t> b) {
  auto decoded = AllocationBitmap::from_bytes(b);
  if (!decoded) {
    return;
  }
  for (int i = 0; i < 64; ++i) {
    auto bit = decoded->find_first_unset();
    if (!bit) {
      break;
    }
    // Setting the bit found makes the next search look further; 64 rounds keep a large map from
    // slowing the run.
    decoded->set(*bit);
  }
  // An empty map has no last bit, and len() - 1 would not be a valid index.
  if (decoded->len() > 0) {
    decoded->clear(decoded->len() - 1);
    (void)decoded->find_first_unset();
  }
  (void)decoded->encode();
}

void buddy(std::span<const uint8_t> b) {
  auto decoded = BuddyAllocator::decode(b);
  if (!decoded) {
    return;
  }
  // Each block is kept with the order it was allocated at, because free needs both. A pass adds at
  // most two blocks, so the list can end at 65 when it held 63 before the last pass.
  std::vector<std::pair<uint32_t, uint8_t>> held;
  for (uint8_t order = 0; order <= decoded->max_order() && held.size() < 64; ++order) {
    if (auto i = decoded->alloc(order)) {
      held.emplace_back(*i, order);
    }
    if (auto i = decoded->alloc_inner(order)) {
      held.emplace_back(*i, order);
    }
  }
  for (const auto& [index, order] : held) {
    decoded->free(index, order);
  }
  (void)decoded->record_alloc_inner(0, 0);
  const uint32_t trailing = decoded->trailing_free_pages();
  // Cuts off the free tail but keeps at least one page: length 10 with 3 free at the end becomes
  // 7, while 10 free of 10 is left alone.
  if (trailing > 0 && trailing < decoded->len()) {
    decoded->resize(decoded->len() - trailing);
  }
  (void)decoded->encode();
}

void tracker(std::span<const uint8_t> b) {
  auto decoded = RegionTracker::decode(b);
  if (!decoded) {
    return;
  }
  FileLayout layout;
  layout.full_region = RegionLayout{8, 1, 4096};
  // Matches the two allocators built below; the tracker comes from the input and may disagree with
  // them.
  layout.full_regions = 2;
  std::vector<BuddyAllocator> allocators(2, BuddyAllocator(8, 8));
  auto state = RegionAllocators::from_saved(*decoded, allocators, layout);
  if (state) {
    // Grows from 2 regions to 3000, then shrinks to 1, fewer than at the start.
    layout.full_regions = 3000;
    state->resize(layout);
    layout.full_regions = 1;
    state->resize(layout);
  }
}

void records(std::span<const uint8_t> b) {
  (void)decode_table_definition(b);
  (void)savepoint_record_decode(b);
  (void)AllocatorStateKey::from_bytes(b);
  (void)compare_allocator_state_key(b, b.subspan(b.size() / 2));
  (void)compare_txn_id_with_pagination(b, b.subspan(b.size() / 2));
  (void)compare_u64_key(b, b.subspan(b.size() / 2));
  (void)is_valid_allocator_state(b, 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::span<const uint8_t> b(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      header(b);
      break;
    case 1:
      bitmap(b);
      break;
    case 2:
      buddy(b);
      break;
    case 3:
      tracker(b);
      break;
    default:
      records(b);
      break;
  }
  return 0;
}
