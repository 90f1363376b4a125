// Where a page read may find its page.
#pragma once

#include <cstdint>

namespace kelm {

// MayBeDirty pages may sit in the write buffer (all mutation code passes it); Clean pages belong
// to committed trees (tree readers pass the hint their tree handle carries).
enum class ReadHint : uint8_t { MayBeDirty = 0, Clean = 1 };

}  // namespace kelm
