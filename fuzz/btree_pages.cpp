// Tree pages read from a database file are outside input: a committed tree whose pages hold the
// fuzzer's bytes is checked, searched, walked by cursors from both ends and changed by insertions
// and removals. Damage may give errors; nothing may stop the process.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "kelm/tree_store/btree.hpp"
#include "kelm/tree_store/btree_cursor.hpp"
#include "kelm/tree_store/btree_cursor_range.hpp"
#include "kelm/tree_store/btree_mutator.hpp"
#include "kelm/tree_store/memory_page_store.hpp"

namespace {

using namespace kelm;

constexpr uint32_t kPageSize = 256;
constexpr size_t kMaxPages = 6;
constexpr int kMaxSteps = 400;

template <class K, class V>
void exercise(std::span<const uint8_t> data) {
  constexpr TreeLayout layout = tree_layout_of<K, V>;
  auto store = std::make_shared<MemoryPageStore>(
      MemoryPageStore::Options{.page_size = kPageSize, .fresh_fill = std::nullopt});
  PageTracker tracker;
  // Pages 0 to n-1 hold the input, page 0 is the root; a branch names children by their packed
  // numbers, so the fuzzer reaches the others (or pages that do not exist).
  std::vector<PageNumber> pages;
  for (size_t i = 0; i < kMaxPages && i * kPageSize < data.size(); ++i) {
    auto page = store->allocate(kPageSize, tracker);
    if (!page)
      return;
    const auto chunk =
        data.subspan(i * kPageSize, std::min<size_t>(kPageSize, data.size() - i * kPageSize));
    auto mem = page->memory_mut();
    std::memset(mem.data(), 0, mem.size());
    std::memcpy(mem.data(), chunk.data(), chunk.size());
    pages.push_back(page->page_number());
  }
  if (pages.empty() || !store->commit())
    return;

  for (PageNumber p : pages) {
    auto page = store->get_page(p, ReadHint::Clean);
    if (!page)
      continue;
    (void)check_leaf(page->memory(), p, layout, true);
    (void)check_branch(page->memory(), p, layout.fixed_key_size);
    (void)leaf_checksum(page->memory(), p, layout);
    (void)branch_checksum(page->memory(), p, layout.fixed_key_size);
  }

  // Keys to look for, insert and remove: taken from the input's tail.
  std::vector<std::vector<uint8_t>> keys;
  const size_t width = layout.fixed_key_size.value_or(1 + data.back() % 9);
  for (size_t at = data.size(); keys.size() < 6 && at >= width; at -= width) {
    keys.emplace_back(data.begin() + static_cast<ptrdiff_t>(at - width),
                      data.begin() + static_cast<ptrdiff_t>(at));
  }
  const std::vector<uint8_t> value =
      V::fixed_width ? std::vector<uint8_t>(*V::fixed_width, 7) : std::vector<uint8_t>(5, 7);

  TreeSlot slot{TreeHeader{pages[0], CHECKSUM_PENDING, data[0] % 50 + 1u}, false};
  {
    auto tree = ReadOnlyTree::open(slot.header, ReadHint::Clean, nullptr, store);
    if (!tree)
      return;
    for (const auto& key : keys)
      (void)btree_get<K, V>(*tree, key);
    (void)btree_last<K, V>(*tree);
    auto range = TreeRangeCursor<K, V>::create(*tree, KeyBound::unbounded(), KeyBound::unbounded());
    for (int i = 0; i < kMaxSteps; ++i) {
      auto e = range.next(i % 3 == 0 ? RangeSide::Back : RangeSide::Front);
      if (!e || !*e)
        break;
    }
    TreeCursor<K, V> cursor(store, pages[0], ReadHint::Clean);
    if (!keys.empty() && cursor.seek(SeekTarget::lower_bound(keys[0]))) {
      for (int i = 0; i < kMaxSteps; ++i) {
        auto e = cursor.step_view(i % 2 ? Direction::Backward : Direction::Forward);
        if (!e || !*e)
          break;
      }
    }
  }

  FreedPages freed;
  MutationContext ctx{slot, *store, freed, tracker};
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i % 2 == 0) {
      (void)btree_insert_top<K, V>(ctx, keys[i], value);
    } else {
      (void)btree_delete_top<K, V>(ctx, keys[i], i % 4 == 1);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4)
    return 0;
  const std::span<const uint8_t> bytes(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      exercise<BytesKey, VariableValue>(bytes);
      break;
    case 1:
      exercise<TextKey, FixedValue<3>>(bytes);
      break;
    case 2:
      exercise<FixedBytesKey<8>, VariableValue>(bytes);
      break;
    default:
      exercise<TxnIdWithPaginationKey, VariableValue>(bytes);
      break;
  }
  return 0;
}
