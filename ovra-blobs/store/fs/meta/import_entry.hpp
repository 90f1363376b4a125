// The record of one finished import, as the import hands it to the store: the content's hash and
// format, the temp-tag scope it was made for, where the content is (a temporary file, a file of
// the user's left in place, or memory) and where its outboard is. The record owns its open
// files and temporary-file guards; releasing it closes the files and removes the temporary ones.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>

#include "ovra-blobs/api/bytes.hpp"
#include "ovra-blobs/api/hash.hpp"
#include "ovra-blobs/store/fs/meta/file_io.hpp"
#include "ovra-blobs/store/fs/meta/temp_file.hpp"

namespace ovra_blobs {

// A temp-tag scope number; 0 is the global scope.
using Scope = std::uint64_t;

struct ImportDataSource {
  // The content in a temporary file of the temp folder, moved into the data folder at the end.
  struct TempFile {
    TempFileGuard guard;
    File file;
    // The bytes the import wrote, which its hash covers.
    std::uint64_t size = 0;
  };
  // An import by reference: a file of the user's that stays where it is.
  struct External {
    std::filesystem::path path;
    File file;
    // The length the import hashed; the user's file may change afterwards.
    std::uint64_t size = 0;
  };
  // The content in memory.
  struct Memory {
    SharedBytes bytes;
  };
  std::variant<TempFile, External, Memory> value;

  // "TempFile(\"/path\")", "External(\"/path\")", "Memory(12)" with the size in bytes.
  std::string debug() const;
};

struct ImportOutboard {
  // The outboard in memory.
  struct Mem {
    SharedBytes bytes;
  };
  // The outboard in a temporary file.
  struct TempFile {
    TempFileGuard guard;
  };
  std::variant<Mem, TempFile> value;

  // "Mem(size=64,addr=<three emoji of the buffer's address>)" or "File".
  std::string debug() const;
};

struct ImportEntry {
  Hash hash;
  BlobFormat format = BlobFormat::Raw;
  Scope scope = 0;
  ImportDataSource source;
  ImportOutboard outboard;

  // "ImportEntry { hash: Hash(...), format: Raw, scope: 0, source: Memory(12), outboard: File }".
  std::string debug() const;
};

}  // namespace ovra_blobs
