// The built web interface, embedded into the program: every file with the URL path under which
// the window serves it, its bytes and its MIME type.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace ombrik::desktop::ui {

// One embedded file. The views point into the program's read-only data and stay valid for the
// program's whole life.
struct Asset {
  std::string_view path;   // URL path from the root, such as "/index.html"
  std::string_view bytes;  // the file's content
  std::string_view mime;   // the Content-Type to serve it with
};

// Every embedded file, sorted by path, each path once.
std::span<const Asset> all_assets();

// The file at `path` (exact, case-sensitive; "" and "/" name "/index.html"), or nullopt.
std::optional<Asset> find_asset(std::string_view path);

}  // namespace ombrik::desktop::ui
