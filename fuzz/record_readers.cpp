// Feeds arbitrary bytes to every reader of the application records (directory replies, the data
// folder's documents, the share reference). A refusal must come with a place; whatever a reader
// accepts must write out and read back equal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "desktop/records/directory.hpp"
#include "desktop/records/family_store.hpp"
#include "desktop/records/sent.hpp"
#include "desktop/records/share_info.hpp"

namespace {

using namespace ombrik::desktop;

// Runs the same text through every reader in turn, whatever the earlier ones made of it. Readers
// with a matching writer get a round trip when they accept and a check of the error's line when
// they refuse. The last loop treats the input as raw bytes and decodes share info from several
// offsets.
void check(bool condition) {
  if (!condition)
    std::abort();
}

template <class T>
void placed(const ombrik::json::Result<T>& result) {
  if (!result)
    check(result.error().line >= 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // These four are checked for the place of a refusal alone; an accepted value is dropped.
  placed(deserialize_directory(text));
  placed(deserialize_codes(text));
  placed(parse_null_reply(text));
  placed(parse_blob_items_json(text));

  if (auto queue = deserialize_download_queue(text)) {
    auto again = deserialize_download_queue(serialize_download_queue(*queue));
    check(again && *again == *queue);
  } else {
    placed(queue);
  }
  if (auto groups = deserialize_stored_list(text)) {
    auto again = deserialize_stored_list(serialize_stored_list(*groups));
    check(again && *again == *groups);
  } else {
    placed(groups);
  }
  if (auto one = deserialize_stored(text)) {
    // A single record is written as a list of one, so the reading back must give exactly one
    // element.
    const Stored list[] = {*one};
    auto again = deserialize_stored_list(serialize_stored_list(list));
    check(again && again->size() == 1 && again->front() == *one);
  } else {
    placed(one);
  }
  if (auto cached = deserialize_cached(text)) {
    auto again = deserialize_cached(serialize_cached(*cached));
    check(again && *again == *cached);
  } else {
    placed(cached);
  }
  if (auto recent = parse_recent_json(text)) {
    auto again = parse_recent_json(serialize_recent(*recent));
    check(again && *again == *recent);
  } else {
    placed(recent);
  }

  const std::span<const std::uint8_t> body(data, size);
  // Tries offsets 0 to 3, and the end of the input itself when it is that short: two bytes give
  // offsets 0, 1 and 2.
  for (std::size_t pos = 0; pos <= size && pos < 4; ++pos) {
    if (auto info = wire_decode_share_info(body, pos)) {
      // next is an offset into body, not a length: a success must consume at least one byte and
      // stay within the input.
      check(info->next > pos && info->next <= size);
      std::string debug;
      share_info_debug(info->info, debug);
    }
  }
  return 0;
}
