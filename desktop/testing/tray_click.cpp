// tray_click PID LABEL: clicks the tray menu item LABEL of the indicator that process PID
// exports over the session bus (its menu at /org/ayatana/NotificationItem/main/Menu).
#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Clicks a tray menu item by talking to the menu's D-Bus interface, without any pointer input.
// main lists the names on the session bus, keeps the connections of the wanted process and asks
// them for their menu layout. find searches the first layout that arrives for the label, and the
// item's id goes back in a "clicked" event. Failed calls are printed by the shared helper and come
// back as null, which main takes as a reason to skip or to stop.
GVariant* call(GDBusConnection* bus, const char* dest, const char* path, const char* iface,
               const char* method, GVariant* args, const char* type, int timeout_ms = 5000) {
  GError* error = nullptr;
  GVariant* out = g_dbus_connection_call_sync(bus, dest, path, iface, method, args,
                                              type ? G_VARIANT_TYPE(type) : nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &error);
  if (out == nullptr && error != nullptr) {
    std::fprintf(stderr, "tray_click: %s: %s\n", method, error->message);
    g_error_free(error);
  }
  return out;
}

// The id of the item whose label is `label`, in the layout (ia{sv}av).
int find(GVariant* item, const std::string& label) {
  gint32 id = 0;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  // The @ hands out new references, released at the end; the label read with &s below is only
  // borrowed from props.
  g_variant_get(item, "(i@a{sv}@av)", &id, &props, &children);
  int found = -1;
  const gchar* text = nullptr;
  if (g_variant_lookup(props, "label", "&s", &text) && label == text)
    found = id;
  GVariantIter iter;
  g_variant_iter_init(&iter, children);
  GVariant* child;
  // Depth first, stopping at the first match; -1 means no match. Children are boxed in variants,
  // and "v" unpacks one into the same (ia{sv}av) form that find expects.
  while (found < 0 && g_variant_iter_next(&iter, "v", &child)) {
    found = find(child, label);
    g_variant_unref(child);
  }
  g_variant_unref(props);
  g_variant_unref(children);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: tray_click PID LABEL\n");
    return 2;
  }
  guint32 pid = static_cast<guint32>(std::atoi(argv[1]));
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr)
    return 2;
  GVariant* names = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus", "ListNames", nullptr, "(as)");
  if (names == nullptr)
    return 1;
  GVariantIter* iter = nullptr;
  g_variant_get(names, "(as)", &iter);
  const gchar* name;
  std::string owner;
  // An empty owner means that no click has been made yet.
  while (owner.empty() && g_variant_iter_next(iter, "&s", &name)) {
    // Names without a leading colon are aliases of connections that are listed by their unique
    // names too.
    if (name[0] != ':')
      continue;
    GVariant* who =
        call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
             "GetConnectionUnixProcessID", g_variant_new("(s)", name), "(u)");
    guint32 found = 0;
    // A connection may have left since the listing; found then stays 0 and does not match the
    // process.
    if (who != nullptr) {
      g_variant_get(who, "(u)", &found);
      g_variant_unref(who);
    }
    if (found != pid)
      continue;
    // The process may hold several connections, some of which never answer; the menu is on
    // one of them.
    GVariant* layout = call(
        bus, name, "/org/ayatana/NotificationItem/main/Menu", "com.canonical.dbusmenu", "GetLayout",
        g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
    // The request covers the whole tree: parent 0 is the root, depth -1 has no limit, and the
    // empty list asks for all properties. A connection that stays silent costs the five second
    // timeout before the next is tried.
    if (layout == nullptr)
      continue;
    guint32 revision = 0;
    GVariant* root = nullptr;
    g_variant_get(layout, "(u@(ia{sv}av))", &revision, &root);
    int id = find(root, argv[2]);
    g_variant_unref(root);
    g_variant_unref(layout);
    // The first menu decides: a missing label ends the search even if the process has further
    // connections.
    if (id < 0) {
      std::fprintf(stderr, "tray_click: no item %s\n", argv[2]);
      return 1;
    }
    GVariant* done =
        call(bus, name, "/org/ayatana/NotificationItem/main/Menu", "com.canonical.dbusmenu",
             "Event", g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr);
    // The click is sent as a call that waits for its reply, so success means that the application
    // answered.
    if (done == nullptr)
      return 1;
    g_variant_unref(done);
    // Copies the name, which is borrowed from names and would dangle after the unref below.
    owner = name;
  }
  g_variant_iter_free(iter);
  g_variant_unref(names);
  if (owner.empty()) {
    std::fprintf(stderr, "tray_click: no tray menu of process %u\n", pid);
    return 1;
  }
  return 0;
}
