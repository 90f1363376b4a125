// x_window COMMAND TITLE [SECONDS]: the window tests' view of a top-level window by its title
// (under a display without a window manager).
//   wait-mapped    waits until a window of that title is mapped (exit 1 when it never is)
//   wait-unmapped  waits until no window of that title is mapped
//   close          asks the window to close, as a window manager's close button does
// x_window close-id WINDOW: the same for the window of that X id (decimal), whatever its title.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// The top-level windows (children of the root: there is no window manager to reparent them)
// titled `title`; windows embedded elsewhere, such as tray icons, are left out.
void collect(Display* display, Window window, const std::string& title, std::vector<Window>& out,
             int depth = 0) {
  char* name = nullptr;
  if (depth > 0 && XFetchName(display, window, &name) != 0 && name != nullptr) {
    if (title == name)
      out.push_back(window);
    XFree(name);
  }
  Window root, parent;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display, window, &root, &parent, &children, &count) != 0) {
    for (unsigned int i = 0; depth == 0 && i < count; ++i)
      collect(display, children[i], title, out, depth + 1);
    if (children != nullptr)
      XFree(children);
  }
}

// Tray icons and other small windows may carry the application's title too, and may sit at the
// top level until the tray takes them in: only a window of at least this size is the window.
constexpr int kMinimumSide = 100;

bool mapped(Display* display, const std::string& title, Window* found = nullptr) {
  std::vector<Window> windows;
  collect(display, DefaultRootWindow(display), title, windows);
  std::erase_if(windows, [&](Window w) {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(display, w, &attributes) == 0 || attributes.width < kMinimumSide ||
           attributes.height < kMinimumSide;
  });
  for (Window w : windows) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, w, &attributes) != 0 && attributes.map_state == IsViewable) {
      if (found != nullptr)
        *found = w;
      return true;
    }
  }
  if (found != nullptr && !windows.empty())
    *found = windows.front();
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: x_window wait-mapped|wait-unmapped|close TITLE [SECONDS], x_window "
                 "close-id WINDOW\n");
    return 2;
  }
  std::string command = argv[1], title = argv[2];
  double seconds = argc > 3 ? std::atof(argv[3]) : 30;
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "x_window: no display\n");
    return 2;
  }
  // Windows come and go while they are looked at: their errors are not the test's.
  XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; });
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  if (command == "close" || command == "close-id") {
    Window window = 0;
    if (command == "close-id")
      window = static_cast<Window>(std::strtoul(title.c_str(), nullptr, 10));
    else
      mapped(display, title, &window);
    if (window == 0)
      return 1;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
    return 0;
  }
  bool want = command == "wait-mapped";
  while (mapped(display, title) != want) {
    if (std::chrono::steady_clock::now() > until)
      return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return 0;
}
