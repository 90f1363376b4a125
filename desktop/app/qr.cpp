/*
 * Encodes a link as a QR code, draws the modules as one SVG path and adds a messaging link. The
 * matrix is copied out of the encoder's memory first, so the drawing works on plain vectors and
 * has nothing to release.
 */
#include "desktop/app/qr.hpp"

#include <fmt/format.h>
#include <qrencode.h>

#include <cerrno>
#include <cstring>

namespace ombrik::desktop {

std::expected<std::vector<std::vector<bool>>, std::string> qr_matrix(std::string_view text) {
  std::string data(text);
  // Cleared first, so that after a null result errno speaks of this call and not of an older
  // failure.
  errno = 0;
  QRcode* code =
      QRcode_encodeData(static_cast<int>(data.size()),
                        reinterpret_cast<const unsigned char*>(data.data()), 0, QR_ECLEVEL_M);
  if (code == nullptr) {
    if (errno == ERANGE)
      return std::unexpected(std::string("data too long for a QR code"));
    return std::unexpected(fmt::format("QR code: {}", std::strerror(errno)));
  }
  std::vector<std::vector<bool>> rows(code->width, std::vector<bool>(code->width));
  // The encoder stores one byte per module, row after row; only bit 0 tells dark from light, so
  // the other bits are masked off.
  for (int y = 0; y < code->width; ++y)
    for (int x = 0; x < code->width; ++x)
      rows[y][x] = (code->data[y * code->width + x] & 1) != 0;
  QRcode_free(code);
  return rows;
}

std::expected<QrImage, std::string> render_qr_svg(std::string_view link) {
  auto matrix = qr_matrix(link);
  if (!matrix)
    return std::unexpected(matrix.error());
  int modules = static_cast<int>(matrix->size());
  int side = modules + 8;
  // Division rounded up: 21 modules give side 29, (220 + 28) / 29 = 8, and an image of 232 pixels.
  int scale = std::max(1, (220 + side - 1) / side);
  int size = side * scale;
  std::string path;
  // One rectangle per run of dark modules in a row.
  for (int y = 0; y < modules; ++y) {
    for (int x = 0; x < modules;) {
      if (!(*matrix)[y][x]) {
        ++x;
        continue;
      }
      int run = 1;
      while (x + run < modules && (*matrix)[y][x + run])
        ++run;
      // At scale 8, a run of 7 from the top left corner gives "M32 32h56v8h-56z".
      path += fmt::format("M{} {}h{}v{}h-{}z", (x + 4) * scale, (y + 4) * scale, run * scale, scale,
                          run * scale);
      x += run;
    }
  }
  QrImage image;
  image.svg = fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{0}\" viewBox=\"0 0 {0} "
      "{0}\" shape-rendering=\"crispEdges\"><rect width=\"{0}\" height=\"{0}\" "
      "fill=\"#fff\"/><path fill=\"#000\" d=\"{1}\"/></svg>",
      size, path);
  image.whatsapp = whatsapp_link(link);
  return image;
}

std::string whatsapp_link(std::string_view link) {
  std::string out = "https://wa.me/?text=";
  // Bytes are read as unsigned so that those from 0x80 up give two hex digits: "é" in UTF-8
  // becomes "%C3%A9".
  for (unsigned char c : link) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

}  // namespace ombrik::desktop
