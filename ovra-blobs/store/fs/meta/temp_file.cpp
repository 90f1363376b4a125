/*
 * Carries out the guard's ownership of a temporary file: an engaged path_ means the file is still
 * the guard's to unlink, and persist, take and a move each clear it.
 */
#include "ovra-blobs/store/fs/meta/temp_file.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include "ovra-blobs/store/fs/meta/file_io.hpp"

namespace ovra_blobs {

TempFileGuard& TempFileGuard::operator=(TempFileGuard&& other) noexcept {
  if (this != &other) {
    remove_now();
    // A moved-from optional stays engaged, so the exchange is needed to keep the other guard from
    // unlinking the same file.
    path_ = std::exchange(other.path_, std::nullopt);
  }
  return *this;
}

TempFileGuard::~TempFileGuard() {
  remove_now();
}

void TempFileGuard::remove_now() {
  if (path_)
    (void)::unlink(path_->c_str());
  path_.reset();
}

const std::filesystem::path& TempFileGuard::path() const {
  if (!path_)
    ombrik::fatal("temp path already persisted");
  return *path_;
}

IoResult<void> TempFileGuard::persist(const std::filesystem::path& target) && {
  auto renamed = rename_replace(path(), target);
  if (renamed)
    path_.reset();
  else
    remove_now();
  return renamed;
}

std::filesystem::path TempFileGuard::take() && {
  // Copied before the reset, since path() refers into path_.
  std::filesystem::path out = path();
  path_.reset();
  return out;
}

std::string TempFileGuard::debug() const {
  return path_ ? fmt::format("TempFileGuard(\"{}\")", path_->string())
               : std::string("TempFileGuard(None)");
}

}  // namespace ovra_blobs
