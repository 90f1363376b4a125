/*
 * Picks the text key that a leaf split hands up.
 */
#include "kelm/tree_store/key_types.hpp"

#include <algorithm>

namespace kelm {

Bytes separator_key_str(Bytes left, Bytes right) noexcept {
  const size_t n = std::min(left.size(), right.size());
  size_t i = n + 1;
  for (size_t p = 0; p < n; ++p) {
    if (left[p] != right[p]) {
      i = p + 1;
      break;
    }
  }
  // "abcd" and "abxyz" first differ at index 2, so i = 3 gives "abx".
  while (i < right.size() && (right[i] & 0xC0) == 0x80)
    ++i;
  if (i < right.size() && i < left.size())
    return right.first(i);
  return left;
}

}  // namespace kelm
