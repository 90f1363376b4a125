// Sample records shared by the record tests.
#pragma once

#include <string>

#include "desktop/records/directory.hpp"
#include "desktop/records/family_store.hpp"
#include "desktop/records/sent.hpp"
#include "platform/json/writer.hpp"

namespace ombrik::desktop::testing {

// The JSON text that `write` gives for `record`.
template <class T, class Write>
std::string written(Write&& write, const T& record) {
  json::Writer out;
  write(out, record);
  return std::move(out).take();
}

// The mtime is odd and above 2^53, so a writer that passed it through a double would change its
// last digits. The download stands midway, 512 of 1000 bytes done.
inline Item sample_item() {
  return Item{.id = 7,
              .node = "n1",
              .member = "Ana",
              .share = "s1",
              .path = "Photos/a.jpg",
              .size = 1000,
              .mtime_ns = 1700000000123456789,
              .dest = "/home/u/Downloads/Ombrik Share/Ana/Photos/a.jpg",
              .state = DownloadState::kRunning,
              .done = 512,
              .error = "",
              .changed = false};
}

// Must match sample_item() value for value, in this key order. The golden test also splices it
// into the queue and snapshot texts, so a change here moves several cases at once.
inline constexpr std::string_view kSampleItemJson =
    R"({"id":7,"node":"n1","member":"Ana","share":"s1","path":"Photos/a.jpg","size":1000,)"
    R"("mtime_ns":1700000000123456789,"dest":"/home/u/Downloads/Ombrik Share/Ana/Photos/a.jpg",)"
    R"("state":"running","done":512,"error":"","changed":false})";

inline Index sample_index() {
  Index index;
  // Each byte gets a different value, so a swapped or dropped one shows: index 1 gives 8 and index
  // 31 gives 248, which still fits a byte.
  for (std::size_t i = 0; i < index.hash.size(); ++i)
    index.hash[i] = static_cast<std::uint8_t>(i * 8);
  // The directory's zero version is still written out as numbers. The file repeats the path, size
  // and mtime of sample_item().
  index.entries = {Entry{"Photos", true, Version{0, 0}},
                   Entry{"Photos/a.jpg", false, Version{1000, 1700000000123456789}}};
  index.complete = true;
  return index;
}

inline constexpr std::string_view kSampleHashJson =
    "[0,8,16,24,32,40,48,56,64,72,80,88,96,104,112,120,128,136,144,152,160,168,176,184,192,200,"
    "208,216,224,232,240,248]";

inline Sent sample_sent() {
  return Sent{"Bob", "Vacances", "2024/plage.jpg", 4096, 1700000100, false};
}

inline constexpr std::string_view kSampleSentJson =
    R"({"invite":"Bob","share":"Vacances","path":"2024/plage.jpg","size":4096,"at":1700000100,)"
    R"("family":false})";

}  // namespace ombrik::desktop::testing
