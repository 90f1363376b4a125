// screenshot FILE.png: saves the whole X display as a PNG (for the window tests).
#include <gtk/gtk.h>

#include <cstdio>

// Copies the X root window, which spans the display, into a pixbuf and writes that out. Exits 2 on
// wrong usage, and 1 without a display or when capturing or saving fails.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: screenshot FILE.png\n");
    return 2;
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "screenshot: no display\n");
    return 1;
  }
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* image = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                                gdk_window_get_height(root));
  GError* error = nullptr;
  // A failed capture leaves error null, hence the fallback text below.
  if (image == nullptr || !gdk_pixbuf_save(image, argv[1], "png", &error, nullptr)) {
    std::fprintf(stderr, "screenshot: %s\n", error != nullptr ? error->message : "no image");
    return 1;
  }
  g_object_unref(image);
  return 0;
}
