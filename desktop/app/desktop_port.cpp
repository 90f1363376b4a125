/*
 * Carries the requests of the family tasks over to the running Application: its App state, its
 * shell and the desktop functions of the same names. It keeps no state of its own beyond the
 * reference to the Application.
 */
#include "desktop/app/desktop_port.hpp"

#include "desktop/app/engine_launch.hpp"
#include "desktop/app/face.hpp"
#include "desktop/app/send_files.hpp"

namespace ombrik::desktop {

async::Task<p2p::EndpointPtr> AppDesktopPort::endpoint() {
  // launch_engine holds this same lock while it works, so a call made during a launch waits for
  // its outcome. The slot is empty when no engine runs, which gives a null endpoint.
  auto guard = co_await app_.app().endpoint.lock();
  co_return *guard ? (*guard)->endpoint() : nullptr;
}

async::Task<> AppDesktopPort::launch_engine() {
  co_await desktop::launch_engine(app_);
}

void AppDesktopPort::notify(std::string body) {
  notify_user(app_, std::move(body));
}

void AppDesktopPort::set_tooltip(std::string text) {
  // The posted closure can run after this call has returned, so it owns the text and points at the
  // Application, not at the port.
  auto* app = &app_;
  app_.shell().post([app, text = std::move(text)] { app->shell().set_tray_tooltip(text); });
}

void AppDesktopPort::set_keep_awake(bool on) {
  desktop::set_keep_awake(app_.app(), on);
}

void AppDesktopPort::save_stats(std::uint64_t files, std::uint64_t bytes) {
  app_.app().saved_files = files;
  app_.app().saved_bytes = bytes;
  desktop::save_stats(app_.app().data_dir, files, bytes);
}

void AppDesktopPort::save_recent() {
  desktop::save_recent(app_.app().data_dir, *app_.app().activity);
}

engine::Activity& AppDesktopPort::activity() {
  return *app_.app().activity;
}

Result<> AppDesktopPort::open_file(const std::filesystem::path& path) {
  return shell::open_file(path);
}

Result<std::filesystem::path> AppDesktopPort::downloads_dir() {
  return shell::downloads_dir();
}

}  // namespace ombrik::desktop
