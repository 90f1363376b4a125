#include "platform/shell/keep_awake.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include "platform/base/log.hpp"

namespace ombrik::shell {

namespace {

Error gerror_text(const char* what, GError* error) {
  Error out(what, Error(error != nullptr ? error->message : "unknown error"));
  if (error != nullptr)
    g_error_free(error);
  return out;
}

}  // namespace

Result<UniqueFd> take_idle_inhibitor() {
  GError* error = nullptr;
  // A connection of our own: the shared system bus connection would end the process if the bus
  // went away. The inhibitor lives on in its descriptor after the connection is dropped.
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (address == nullptr)
    return std::unexpected(gerror_text("no system bus", error));
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (bus == nullptr)
    return std::unexpected(gerror_text("connecting to the system bus", error));
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  GUnixFDList* fds = nullptr;
  GVariant* answer = g_dbus_connection_call_with_unix_fd_list_sync(
      bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
      "Inhibit",
      // Not "sleep": a sleep inhibitor in block mode also refuses the suspend the user asks for.
      g_variant_new("(ssss)", "idle", "Ombrik Share", "Shared folders are open to guests", "block"),
      G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &fds, nullptr, &error);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  if (answer == nullptr)
    return std::unexpected(gerror_text("logind Inhibit", error));
  gint32 index = -1;
  g_variant_get(answer, "(h)", &index);
  g_variant_unref(answer);
  int fd = fds != nullptr ? g_unix_fd_list_get(fds, index, &error) : -1;
  if (fds != nullptr)
    g_object_unref(fds);
  if (fd < 0)
    return std::unexpected(gerror_text("logind Inhibit gave no descriptor", error));
  return UniqueFd(fd);
}

void KeepAwake::set(bool on) {
  if (!on) {
    hold_.reset();
    retry_at_ = {};
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  if (hold_.valid() || now < retry_at_)
    return;
  if (auto fd = take_()) {
    hold_ = std::move(*fd);
    retry_at_ = {};
  } else {
    retry_at_ = now + kRetry;
    log::logger("ombrik_shell::keep_awake")
        ->debug("pas de maintien en éveil : {}", fd.error().text());
  }
}

}  // namespace ombrik::shell
