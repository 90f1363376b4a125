// fake_logind: the Inhibit call of logind's manager, on the bus of DBUS_SYSTEM_BUS_ADDRESS, for
// the keep-awake tests. Prints "ready" once it owns org.freedesktop.login1, "inhibit WHAT MODE"
// for every hold it hands out, and "released" when the holder closes its descriptor.
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <unistd.h>

#include <cstdio>

namespace {

// Answers Inhibit calls with the write end of a pipe and reports the life of that pipe on standard
// output. GDBus checks calls against this description before on_call sees them. on_call leaves the
// read end with the main loop, where on_hangup notices that the other end is gone. main registers
// the object, takes the bus name and runs the loop until SIGTERM.
constexpr const char* kIntrospection = R"xml(
<node>
  <interface name="org.freedesktop.login1.Manager">
    <method name="Inhibit">
      <arg type="s" name="what" direction="in"/>
      <arg type="s" name="who" direction="in"/>
      <arg type="s" name="why" direction="in"/>
      <arg type="s" name="mode" direction="in"/>
      <arg type="h" name="fd" direction="out"/>
    </method>
  </interface>
</node>)xml";

gboolean on_hangup(gint fd, GIOCondition, gpointer) {
  std::printf("released\n");
  // Standard output is fully buffered when it is a pipe: without the flush a waiting test would
  // not see the line in time.
  std::fflush(stdout);
  ::close(fd);
  return G_SOURCE_REMOVE;
}

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  if (g_strcmp0(method, "Inhibit") != 0)
    return;
  const gchar *what, *who, *why, *mode;
  // The & borrows the strings from parameters: they are not freed here and must not be kept after
  // the call.
  g_variant_get(parameters, "(&s&s&s&s)", &what, &who, &why, &mode);
  int ends[2];
  if (::pipe(ends) != 0) {
    g_dbus_method_invocation_return_error(invocation, G_IO_ERROR, G_IO_ERROR_FAILED, "pipe");
    return;
  }
  // The holder gets the write end; its close hangs up the read end.
  g_unix_fd_add(ends[0], G_IO_HUP, on_hangup, nullptr);
  GUnixFDList* list = g_unix_fd_list_new();
  // The list takes a duplicate, so this process's own write end has to be closed too, or the
  // hang-up would never come. The index, 0 for this first entry, is what the reply carries as its
  // h value.
  gint index = g_unix_fd_list_append(list, ends[1], nullptr);
  ::close(ends[1]);
  std::printf("inhibit %s %s\n", what, mode);
  std::fflush(stdout);
  g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", index),
                                                          list);
  g_object_unref(list);
}

}  // namespace

int main() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (bus == nullptr) {
    std::fprintf(stderr, "fake_logind: %s\n", error->message);
    return 1;
  }
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  static const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
  // Registered before the name is requested, so a client that waits for "ready" finds the object
  // in place.
  g_dbus_connection_register_object(bus, "/org/freedesktop/login1", info->interfaces[0], &vtable,
                                    nullptr, nullptr, nullptr);
  // Losing the name, or not getting it, ends the process with 1.
  g_bus_own_name_on_connection(
      bus, "org.freedesktop.login1", G_BUS_NAME_OWNER_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, gpointer) {
        std::printf("ready\n");
        std::fflush(stdout);
      },
      +[](GDBusConnection*, const gchar*, gpointer) { std::exit(1); }, nullptr, nullptr);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_unix_signal_add(
      SIGTERM,
      +[](gpointer l) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_REMOVE;
      },
      loop);
  g_main_loop_run(loop);
  return 0;
}
