// The family client as a module of the application: its commands, its supervisor, its part of
// the snapshot and the engine's two family hooks.
#include "desktop/app/desktop_port.hpp"
#include "desktop/app/family_commands.hpp"
#include "desktop/family/commands.hpp"
#include "desktop/family/supervisor.hpp"

namespace ombrik::desktop {

namespace {

class FamilyModule final : public AppModule {
 public:
  void add_commands(CommandTable& table) override { add_family_commands(table); }

  void start(Application& app) override {
    port_ = std::make_unique<AppDesktopPort>(app);
    app.runtime().spawn(family::family_supervisor(app.app().family, *port_));
  }

  void fill_snapshot(Application& app, const engine::Registry& registry,
                     Snapshot& snapshot) override {
    auto& family = *app.app().family;
    snapshot.family = family::family_snapshot(family, registry);
    snapshot.unread = engine::chat_unread_count(*family.chat);
  }

  void on_unknown_member(Application& app) override {
    family::new_member_refresh_trigger(*app.app().family);
  }

  bool on_chat(Application& app, const std::string& sender,
               const proto::Request::Chat& chat) override {
    return on_chat_received(app, sender, chat);
  }

 private:
  // Outlives the supervisor: the runtime's tasks end before the modules go.
  std::unique_ptr<AppDesktopPort> port_;
};

}  // namespace

std::shared_ptr<AppModule> make_family_module() {
  return std::make_shared<FamilyModule>();
}

}  // namespace ombrik::desktop
