/*
 * Finds the user's data, config and download folders from environment variables and
 * user-dirs.dirs, and opens web addresses and files in the desktop's default application through
 * GIO. Each lookup falls back to a path under the home folder. Both open functions end in one
 * launcher, which turns a GError into the returned error.
 */
#include <gio/gio.h>

#include <cstdlib>
#include <fstream>

#include "platform/shell/shell.hpp"

namespace ombrik::shell {

namespace {

std::filesystem::path home() {
  const char* value = std::getenv("HOME");
  return value != nullptr ? std::filesystem::path(value) : std::filesystem::path("/");
}

std::filesystem::path from_env(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  // A relative value counts as unset, as the XDG base directory specification requires.
  if (value != nullptr && value[0] == '/')
    return value;
  return home() / fallback;
}

Result<> launch_uri(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    Error out("opening " + uri, Error(error != nullptr ? error->message : "unknown error"));
    if (error != nullptr)
      g_error_free(error);
    return std::unexpected(out);
  }
  return {};
}

}  // namespace

std::filesystem::path data_home() {
  return from_env("XDG_DATA_HOME", ".local/share");
}
std::filesystem::path config_home() {
  return from_env("XDG_CONFIG_HOME", ".config");
}

std::filesystem::path downloads_dir() {
  // user-dirs.dirs holds lines such as XDG_DOWNLOAD_DIR="$HOME/Downloads".
  std::ifstream in(config_home() / "user-dirs.dirs");
  std::string line;
  // A missing file ends the loop at once; a relative value is passed over and the search goes on.
  while (std::getline(in, line)) {
    constexpr std::string_view key = "XDG_DOWNLOAD_DIR=";
    if (!line.starts_with(key))
      continue;
    std::string value = line.substr(key.size());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    // Dropping all 6 characters, slash included, keeps the rest relative: "$HOME/Music" gives
    // "Music". Appending "/Music" would discard the home folder.
    if (value.starts_with("$HOME/"))
      return home() / value.substr(6);
    if (value == "$HOME")
      break;  // the spec says such a value means the folder is disabled
    if (!value.empty() && value.front() == '/')
      return value;
  }
  return home() / "Downloads";
}

Result<> open_url(std::string_view url) {
  if (!url.starts_with("http://") && !url.starts_with("https://"))
    return fail("only http and https addresses are opened: " + std::string(url));
  return launch_uri(std::string(url));
}

Result<> open_file(const std::filesystem::path& path) {
  GError* error = nullptr;
  // Gives null for a relative path.
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
  if (uri == nullptr) {
    Error out("opening " + path.string(), Error(error != nullptr ? error->message : "not a path"));
    if (error != nullptr)
      g_error_free(error);
    return std::unexpected(out);
  }
  std::string text = uri;
  g_free(uri);
  return launch_uri(text);
}

}  // namespace ombrik::shell
