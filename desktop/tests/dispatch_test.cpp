// The command dispatcher over a running application (its runtime, no engine): every call of the
// page gets its one answer, whatever the command's body throws.
#include "desktop/app/dispatch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>

#include "desktop/app/application.hpp"
#include "desktop/app/startup.hpp"
#include "platform/async/time.hpp"
#include "platform/base/tests/temp_dir.hpp"

namespace ombrik::desktop {
namespace {

using namespace std::chrono_literals;

// A window shell that shows nothing; the dispatcher only answers through the call's reply.
class QuietShell final : public shell::Shell {
 public:
  void post(std::function<void()> f) override { f(); }
  void show_main_window() override {}
  bool main_window_focused() override { return false; }
  Result<> set_tray_menu(const std::vector<shell::MenuItem>&) override { return {}; }
  void set_tray_tooltip(const std::string&) override {}
  void choose_folder(std::function<void(std::optional<std::string>)> done) override {
    done(std::nullopt);
  }
  void quit(int) override {}
  void notify(std::string) override {}
};

class DispatchTest : public ::testing::Test {
 protected:
  DispatchTest() {
    AppConfig config;
    config.version = "0.1.0";
    config.application_id = "net.ombrik.Share";
    config.check_updates = false;
    auto app = load_app(dir_.path(), config);
    application_ = std::make_unique<Application>(std::move(config), std::move(app), shell_,
                                                 std::vector<std::shared_ptr<AppModule>>{});
  }

  // Dispatches `command` from `table` and waits for its answer; none when it never came.
  std::optional<Answer> call(const CommandTable& table, const std::string& command,
                             std::string args = "{}") {
    auto answered = std::make_shared<std::promise<Answer>>();
    auto future = answered->get_future();
    shell::Call call{command, std::move(args),
                     [answered](shell::Reply reply) { answered->set_value(std::move(reply)); }};
    EXPECT_TRUE(table.invoke_dispatch(*application_, std::move(call)));
    if (future.wait_for(10s) != std::future_status::ready)
      return std::nullopt;
    return future.get();
  }

  ombrik::testing::TempDir dir_;
  QuietShell shell_;
  std::unique_ptr<Application> application_;
};

// The failures a body can meet, each as a task, on the UI thread and as a window command.
TEST_F(DispatchTest, EveryCallIsAnsweredWhateverItsBodyThrows) {
  struct Case {
    const char* name;
    std::function<void(const Args&)> fail;
    std::string answer;  // the error text the page receives
  };
  const Case cases[] = {
      {"a missing argument", [](const Args& args) { (void)args.text("path"); },
       "invalid args `path` for command `{}`: missing field `path`"},
      {"a standard exception", [](const Args&) { throw std::runtime_error("disk on fire"); },
       "disk on fire"},
      {"an allocation failure", [](const Args&) { throw std::bad_alloc(); }, "std::bad_alloc"},
      {"something without a text", [](const Args&) { throw 7; }, "command `{}` failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommandTable table;
    table.add_task("task_cmd", [&c](Application&, Args args) -> async::Task<Answer> {
      c.fail(args);
      co_return null_answer();
    });
    table.add_ui("ui_cmd", [&c](Application&, const Args& args) -> Answer {
      c.fail(args);
      return null_answer();
    });
    table.add_window("window_cmd", [&c](Application&, const Args& args,
                                        std::function<void(Answer)>) { c.fail(args); });
    for (std::string command : {"task_cmd", "ui_cmd", "window_cmd"}) {
      auto answer = call(table, command);
      ASSERT_TRUE(answer.has_value()) << command << " was never answered";
      ASSERT_FALSE(answer->has_value()) << command;
      EXPECT_EQ(answer->error(), fmt::format(fmt::runtime(c.answer), command)) << command;
    }
  }
}

// A task that fails after its first wait is answered too, and one that succeeds keeps its value.
TEST_F(DispatchTest, ATaskThatThrowsAfterAWaitIsAnswered) {
  CommandTable table;
  table.add_task("later", [](Application&, Args args) -> async::Task<Answer> {
    co_await async::sleep(10ms);
    if (args.boolean("fail"))
      throw std::runtime_error("gone after a wait");
    co_return string_answer("fine");
  });
  auto failed = call(table, "later", R"({"fail":true})");
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(*failed, std::unexpected(std::string("gone after a wait")));
  auto fine = call(table, "later", R"({"fail":false})");
  ASSERT_TRUE(fine.has_value());
  EXPECT_EQ(*fine, Answer("\"fine\""));
}

}  // namespace
}  // namespace ombrik::desktop
