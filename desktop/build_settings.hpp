// The settings fixed when the program is built (CMake cache variables of desktop/).
#pragma once

#include <string_view>

namespace ombrik::desktop {

struct BuildSettings {
  std::string_view version;
  std::string_view application_id;
  std::string_view default_instance_host;
  std::string_view legacy_instance_address;
  std::string_view update_feed;
  std::string_view update_public_key;
  std::string_view directory;      // the family directory service's base address
  std::string_view directory_key;  // its credential for create, invite and remove; a secret
  std::string_view tray_icon_png;
};

const BuildSettings& build_settings();

// The content security policy of every answer of the page's files.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'";

}  // namespace ombrik::desktop
