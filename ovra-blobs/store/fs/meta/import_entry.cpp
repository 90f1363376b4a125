/*
 * Renders an import record as one line of text, the entry's text being built from those of its
 * source and outboard; contents appear as sizes, never as bytes.
 */
#include "ovra-blobs/store/fs/meta/import_entry.hpp"

#include <fmt/format.h>

namespace ovra_blobs {

std::string ImportDataSource::debug() const {
  if (const auto* temp = std::get_if<TempFile>(&value)) {
    // A guard may hold no path, so this is asked before path() is used.
    if (!temp->guard.holds_path())
      return "TempFile(None)";
    return fmt::format("TempFile(\"{}\")", temp->guard.path().string());
  }
  if (const auto* external = std::get_if<External>(&value))
    return fmt::format("External(\"{}\")", external->path.string());
  // Memory is the one alternative left after the two tests above.
  return fmt::format("Memory({})", std::get<Memory>(value).bytes.size());
}

std::string ImportOutboard::debug() const {
  if (const auto* mem = std::get_if<Mem>(&value))
    return fmt::format("Mem(size={},addr={})", mem->bytes.size(),
                       address_fingerprint(mem->bytes.address()));
  return "File";
}

std::string ImportEntry::debug() const {
  // Doubled braces print as single ones in fmt.
  return fmt::format("ImportEntry {{ hash: {}, format: {}, scope: {}, source: {}, outboard: {} }}",
                     hash.debug(), blob_format_debug(format), scope, source.debug(),
                     outboard.debug());
}

}  // namespace ovra_blobs
