#include "desktop/app/application.hpp"
#include "desktop/app/family_commands.hpp"

namespace ombrik::desktop {

// The family client's module; its state (App::family) is loaded by load_app.
std::vector<std::shared_ptr<AppModule>> make_modules(const std::filesystem::path& data_dir) {
  (void)data_dir;
  return {make_family_module()};
}

}  // namespace ombrik::desktop
