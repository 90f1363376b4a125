// Feeds arbitrary bytes to the reader of "messages.json". Whatever it accepts must write out and
// read back as the same messages.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/chat_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto msgs = ombrik::engine::read_chat_json(text);
  if (!msgs)
    return 0;
  auto again = ombrik::engine::read_chat_json(ombrik::engine::write_chat_json(*msgs));
  if (!again || !(*again == *msgs))
    std::abort();
  return 0;
}
