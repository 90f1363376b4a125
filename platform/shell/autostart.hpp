// Launching at login: the XDG autostart entry "$XDG_CONFIG_HOME/autostart/<id>.desktop", whose
// Exec is the program's absolute path without arguments.
#pragma once

#include <filesystem>
#include <string>

#include "platform/base/error.hpp"

namespace ombrik::shell {

class Autostart {
 public:
  // `id`: the application id (the file's name); `program`: the absolute path of the executable.
  Autostart(std::string id, std::filesystem::path program);

  // True when the entry exists, is not Hidden=true and its Exec names this program. A file that
  // cannot be read is an error.
  Result<bool> enabled() const;
  // Writes the entry atomically (true) or removes it (false; a missing file is no error).
  Result<> set_enabled(bool enabled) const;

  const std::filesystem::path& file() const { return file_; }

 private:
  std::string id_;
  std::filesystem::path program_;
  std::filesystem::path file_;
};

}  // namespace ombrik::shell
