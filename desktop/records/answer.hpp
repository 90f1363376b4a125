// What a command hands back to the web page.
#pragma once

#include <string>

#include "platform/base/expected.hpp"

namespace ombrik::desktop {

// A JSON text, or the error text that the page receives as the rejection of its call.
using Answer = std::expected<std::string, std::string>;

}  // namespace ombrik::desktop
