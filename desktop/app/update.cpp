/*
 * Finds, installs and records new releases. The check_update loop and the cmd_update_now command
 * share one path: ask the updater, drop a release that refused rejects, install under
 * install_lock, record the version, restart. Only the loop waits for the release to age and for
 * guests to leave. The record links two runs: the next start reads it with load_installed_update,
 * and a version that did not take is then refused. Slow work goes through blocking, and update_mu
 * is not held across a co_await.
 */
#include "desktop/app/update.hpp"

#include <charconv>
#include <fstream>
#include <sstream>

#include "desktop/app/face.hpp"
#include "desktop/i18n/lang.hpp"
#include "platform/async/time.hpp"
#include "platform/base/log.hpp"
#include "platform/base/state_file.hpp"
#include "platform/base/time.hpp"
#include "platform/base/unicode.hpp"
#include "platform/json/value.hpp"

namespace ombrik::desktop {

namespace {

auto log() {
  return log::logger("ombrik_desktop::update");
}

// The work is a named lambda moved in, never a temporary written in the co_await: g++ 12 then
// destroys the lambda's captures twice.
template <class F>
async::Task<std::invoke_result_t<F&>> blocking(F f) {
  // `f` has to return a Result even when it has nothing to report: a job that could not be joined
  // comes back as an error of that same type, so callers test one value.
  auto joined = co_await async::spawn_blocking(std::move(f));
  if (!joined)
    co_return std::unexpected(Error(joined.error().text()));
  co_return std::move(*joined);
}

// Downloads, checks and installs under the install lock.
// `release` must stay alive until the installation ends (the caller awaits it).
async::Task<Result<>> install(Application& app, const shell::Release& release) {
  // Held until the awaited work has ended, which keeps a second installation and
  // remove_update_leftovers out meanwhile.
  auto held = co_await app.app().install_lock.lock();
  const shell::Updater* updater = &app.updater();
  auto work = [updater, release] { return updater->download_and_install(release); };
  co_return co_await blocking(std::move(work));
}

constexpr std::string_view kInstalledFile = "update-installed.json";

void forget_installed_update(const std::filesystem::path& data_dir) {
  std::error_code ignored;
  std::filesystem::remove(data_dir / kInstalledFile, ignored);
}

// Whether `release` is the one App::failed_update names; another version forgets that one, on
// disk too.
async::Task<bool> refused(Application& app, const shell::Release& release) {
  bool forget = false;
  {
    std::lock_guard lock(app.app().update_mu);
    auto& failed = app.app().failed_update;
    if (failed && *failed == release.version)
      co_return true;
    // The decision is made under the lock and the file is removed after it is released, since the
    // removal awaits. With 1.4.0 marked as failed, an offer of 1.4.0 returns true; an offer of
    // 1.5.0 clears the mark and returns false.
    forget = failed.has_value();
    failed.reset();
  }
  if (forget) {
    auto data_dir = app.app().data_dir;
    auto forget_file = [data_dir]() -> Result<> {
      forget_installed_update(data_dir);
      return {};
    };
    co_await blocking(std::move(forget_file));
  }
  co_return false;
}

// Keeps what was installed, so that the next start knows whether it took; a failure only costs
// that knowledge.
async::Task<> note_installed(Application& app, const shell::Release& release) {
  auto data_dir = app.app().data_dir;
  auto version = release.version;
  auto save = [data_dir, version]() -> Result<> {
    return save_installed_update(data_dir, version);
  };
  auto saved = co_await blocking(std::move(save));
  if (!saved)
    log()->warn("mise à jour : {}", saved.error().text());
}

// With no peer at all this is true as well, so an idle program can restart at once.
bool only_family_connected(const App& app) {
  for (const auto& peer : engine::activity_snapshot(*app.activity))
    if (!peer.family)
      return false;
  return true;
}

}  // namespace

std::uint64_t read_update_seen(const std::filesystem::path& data_dir, std::string_view version,
                               std::uint64_t now) {
  auto path = data_dir / "update-seen";
  std::string content;
  {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::ostringstream out;
      out << in.rdbuf();
      content = out.str();
      if (!unicode::is_valid_utf8(content))
        content.clear();
    }
  }
  std::string_view text = unicode::trim_white_space(content);
  // The space must follow the version directly: for version "1.2", the text "1.2.0 17" has '.'
  // there and counts as another version.
  if (text.starts_with(version) && text.size() > version.size() && text[version.size()] == ' ') {
    auto number = text.substr(version.size() + 1);
    if (number.starts_with('+'))
      number.remove_prefix(1);
    std::uint64_t seen = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), seen);
    // from_chars takes no leading '+', hence the removal above. The whole rest must be digits that
    // fit: "17x" stops early and an overflow sets ec, and both fall through to the rewrite.
    if (!number.empty() && ec == std::errc() && end == number.data() + number.size())
      return seen;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << fmt::format("{} {}", version, now);
  return now;
}

Result<> save_installed_update(const std::filesystem::path& data_dir, std::string_view version) {
  auto text = json::to_text(json::Value{{"version", version}});
  auto name = std::string(kInstalledFile);
  if (auto saved = save_state_file(data_dir / name, name + ".tmp", text); !saved)
    return fail("recording the installed update", Error(saved.error().text()));
  return {};
}

std::string update_not_taken(std::string_view installed, std::string_view running) {
  return fmt::format(
      "update {} was installed but the program runs as version {}: it is not installed again "
      "until the feed offers another version",
      installed, running);
}

std::optional<std::string> load_installed_update(const std::filesystem::path& data_dir,
                                                 std::string_view running) {
  auto path = data_dir / kInstalledFile;
  // One short object: anything longer than this is not the file this program wrote.
  constexpr std::size_t kLongest = 4096;
  std::string content;
  {
    std::ifstream in(path, std::ios::binary);
    if (!in)
      return std::nullopt;
    // One byte over the limit is enough to tell: a file of 4096 bytes passes, a longer one fills
    // 4097 and is rejected without being read whole.
    content.resize(kLongest + 1);
    in.read(content.data(), static_cast<std::streamsize>(content.size()));
    content.resize(static_cast<std::size_t>(in.gcount()));
  }
  std::optional<std::string> installed;
  if (auto value = json::parse_value(content);
      content.size() <= kLongest && value && value->is_object()) {
    if (auto it = value->find("version"); it != value->end() && it->is_string())
      installed = it->get<std::string>();
  }
  // Installed 1.5.0 while running 1.4.0 keeps the file and returns "1.5.0". Running 1.5.0 or
  // later, or a file with no usable version, falls through to the removal.
  if (installed && shell::version_newer(*installed, running)) {
    log()->warn("mise à jour : {}", update_not_taken(*installed, running));
    return installed;
  }
  forget_installed_update(data_dir);
  return std::nullopt;
}

async::Task<> remove_update_leftovers(Application& app) {
  // Without the lock, the clean-up could remove files that a running installation is still using.
  auto held = co_await app.app().install_lock.lock();
  const shell::Updater* updater = &app.updater();
  auto remove = [updater]() -> Result<> {
    updater->remove_leftovers();
    return {};
  };
  co_await blocking(std::move(remove));
}

async::Task<> check_update(Application& app) {
  const auto& config = app.config();
  for (;;) {
    const shell::Updater* updater = &app.updater();
    auto check = [updater] { return updater->check(); };
    auto found = co_await blocking(std::move(check));
    if (!found)
      log()->warn("mise à jour : {}", found.error().text());
    // A failed check counts as no release, so App::update is cleared just as when nothing is
    // offered. failed_update stays, because refused runs only for a release.
    std::optional<shell::Release> release = found ? std::move(*found) : std::nullopt;
    {
      std::lock_guard lock(app.app().update_mu);
      app.app().update = release ? std::optional(release->version) : std::nullopt;
    }
    bool skipped = false;
    if (release)
      skipped = co_await refused(app, *release);
    if (release && !skipped) {
      auto now = now_secs();
      auto data_dir = app.app().data_dir;
      auto version = release->version;
      auto read = [data_dir, version, now]() -> Result<std::uint64_t> {
        return read_update_seen(data_dir, version, now);
      };
      auto seen = co_await blocking(std::move(read));
      // First seen at 1000 and now 4600 gives an age of 3600. A failed read, or a clock set back
      // before the first sighting, gives 0 instead of a wrapped, huge age.
      std::uint64_t age = seen && now > *seen ? now - *seen : 0;
      if (age >= config.update_age_secs) {
        auto installed = co_await install(app, *release);
        if (!installed) {
          log()->warn("mise à jour : {}", installed.error().text());
        } else {
          // Recorded before the wait for guests, so the next start can still compare versions if
          // the process ends during that wait.
          co_await note_installed(app, *release);
          notify_user(app, current_lang().notify_updated(release->version));
          // Family peers do not hold the restart back. No further check is made while this waits.
          while (!only_family_connected(app.app()))
            co_await async::sleep(config.guest_poll);
          app.restart();
          co_return;
        }
      }
    }
    // A failed installation also ends up here. The first-seen time is kept on disk, so the next
    // cycle can try again without a new waiting period.
    co_await async::sleep(config.update_period);
  }
}

async::Task<Answer> cmd_update_now(Application& app) {
  // Neither the release's age nor connected guests are considered here, unlike in check_update.
  const shell::Updater* updater = &app.updater();
  auto check = [updater] { return updater->check(); };
  auto found = co_await blocking(std::move(check));
  if (!found)
    co_return std::unexpected(found.error().text());
  if (!*found) {
    std::lock_guard lock(app.app().update_mu);
    app.app().update.reset();
    co_return null_answer();
  }
  bool skipped = co_await refused(app, **found);
  if (skipped)
    co_return std::unexpected(update_not_taken((*found)->version, app.config().version));
  auto installed = co_await install(app, **found);
  if (!installed)
    co_return std::unexpected(installed.error().text());
  co_await note_installed(app, **found);
  app.restart();
  // No answer: the program ends; the page goes with it.
  for (;;)
    co_await async::sleep(std::chrono::hours(1));
}

}  // namespace ombrik::desktop
