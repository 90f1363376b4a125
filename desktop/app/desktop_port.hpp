// The shell's side of what the family tasks use of it: family::DesktopPort over the running
// Application.
#pragma once

#include "desktop/app/application.hpp"
#include "desktop/family/desktop_port.hpp"

namespace ombrik::desktop {

class AppDesktopPort final : public family::DesktopPort {
 public:
  // `app` must outlive the port.
  explicit AppDesktopPort(Application& app) : app_(app) {}

  async::Task<p2p::EndpointPtr> endpoint() override;
  async::Task<> launch_engine() override;
  void notify(std::string body) override;
  // Handed to the UI thread.
  void set_tooltip(std::string text) override;
  void set_keep_awake(bool on) override;
  void save_stats(std::uint64_t files, std::uint64_t bytes) override;
  void save_recent() override;
  engine::Activity& activity() override;
  Result<> open_file(const std::filesystem::path& path) override;
  Result<std::filesystem::path> downloads_dir() override;

 private:
  Application& app_;
};

}  // namespace ombrik::desktop
