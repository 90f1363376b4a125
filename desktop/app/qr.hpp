// The QR code and the messaging link that hand an invitation link to its recipient.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/expected.hpp"

namespace ombrik::desktop {

struct QrImage {
  std::string svg;       // shapes only: a background rectangle and one path of dark modules
  std::string whatsapp;  // the click-to-chat address carrying the link
};

// The modules of `text`'s QR code (level M, smallest version, byte mode), row by row; true is
// dark. The encoder's error text when it does not fit.
std::expected<std::vector<std::vector<bool>>, std::string> qr_matrix(std::string_view text);

// The SVG of `link`'s QR code: 4 modules of quiet zone, the smallest whole module size that makes
// the image at least 220 pixels, "#fff" background, "#000" modules, crisp edges; and the
// messaging link. Fails with the encoder's text.
std::expected<QrImage, std::string> render_qr_svg(std::string_view link);

// "https://wa.me/?text=" and `link` with every byte but ASCII letters and digits as "%XX".
std::string whatsapp_link(std::string_view link);

}  // namespace ombrik::desktop
