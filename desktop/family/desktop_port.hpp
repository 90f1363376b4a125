// What the family tasks use of the desktop shell, as one interface: the shell implements it over
// its application state (App); tests implement it with doubles, so the supervisor and the status
// loop run without a window.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "engine/activity.hpp"
#include "platform/async/stream.hpp"
#include "platform/base/error.hpp"
#include "platform/p2p/connection.hpp"

namespace ombrik::desktop::family {

class DesktopPort {
 public:
  virtual ~DesktopPort() = default;

  // The running endpoint, copied under the shell's endpoint lock (waiting while a launch runs);
  // null while no engine runs.
  virtual async::Task<p2p::EndpointPtr> endpoint() = 0;
  // Stops the running engine and starts it again on a new endpoint; reports its own failures
  // through the host status.
  virtual async::Task<> launch_engine() = 0;
  // A desktop notification with `body`; any thread, failures silent.
  virtual void notify(std::string body) = 0;
  virtual void set_tooltip(std::string text) = 0;
  // Switches the keep-awake guard; the state it already has changes nothing.
  virtual void set_keep_awake(bool on) = 0;
  // Writes "stats" and "recent.json" (blocking file work).
  virtual void save_stats(std::uint64_t files, std::uint64_t bytes) = 0;
  virtual void save_recent() = 0;
  // The engine's activity feed; lives as long as the port.
  virtual engine::Activity& activity() = 0;
  // Opens a file with its default application.
  virtual Result<> open_file(const std::filesystem::path& path) = 0;
  // The user's Downloads folder.
  virtual Result<std::filesystem::path> downloads_dir() = 0;
};

// What the supervisor hands to its member sync tasks, download workers and multi-source tasks.
struct TaskContext {
  // Shows a text as a desktop notification.
  std::function<void(std::string)> notify;
  // The user's Downloads folder, for the check that a destination lies inside the download base.
  std::function<Result<std::filesystem::path>()> downloads_dir;
};
using TaskContextPtr = std::shared_ptr<const TaskContext>;

}  // namespace ombrik::desktop::family
