// Feeds arbitrary bytes to the registry reader. Whatever it accepts must write out (unless a
// share path is not UTF-8) and read back as the same registry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/registry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto registry = ombrik::engine::read_registry_json(text);
  if (!registry)
    return 0;
  auto written = ombrik::engine::write_registry_json(*registry);
  if (!written)
    return 0;
  auto again = ombrik::engine::read_registry_json(*written);
  if (!again || !(*again == *registry))
    std::abort();
  return 0;
}
