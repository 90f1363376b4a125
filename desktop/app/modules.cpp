#include "desktop/app/application.hpp"

namespace ombrik::desktop {

// The family client adds its module here: its state is loaded from `data_dir` at start.
std::vector<std::shared_ptr<AppModule>> make_modules(const std::filesystem::path& data_dir) {
  (void)data_dir;
  return {};
}

}  // namespace ombrik::desktop
