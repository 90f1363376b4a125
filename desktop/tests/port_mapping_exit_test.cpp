// The router's port mapping at the end of the program. The program runs in homeA of a NAT lab
// (p2p::testing::NatLab) behind natA, whose miniupnpd maps ports by NAT-PMP and PCP or by UPnP
// IGD; its endpoint asks for a mapping as it starts. Once the program ended, by its Quit command
// (the test driver's tray item) or by SIGTERM (the real program, in a virtual display with a
// session bus), miniupnpd holds no mapping of it. Needs root, miniupnpd, and for the real
// program Xvfb and dbus-run-session; skipped with the reason otherwise.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "desktop/testing/driver_client.hpp"
#include "desktop/testing/process.hpp"
#include "platform/base/tests/temp_dir.hpp"
#include "platform/p2p/testing/nat_lab.hpp"

namespace ombrik::desktop::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using p2p::testing::Miniupnpd;
using p2p::testing::Nat;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Polls `done` every 50 ms until it holds or `limit` passes; whether it held.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until)
      return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

constexpr const char* kXvfb = "/usr/bin/Xvfb";
constexpr const char* kDbusRunSession = "/usr/bin/dbus-run-session";

// The way the host asks natA for its mapping. natA drops the first two packets that would
// remove it, as a network that loses packets does.
enum class Via { kPcp, kNatPmp, kUpnp };

struct Case {
  const char* name;
  Via via;
  // The real program ended by SIGTERM; else the driver ended by its tray's Quit.
  bool sigterm;
  // natA drops every removal: the router never hears of it.
  bool silent = false;
};

void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

class PortMappingAtExit : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (auto reason = p2p::testing::nat_lab_skip_reason(); !reason.empty())
      GTEST_SKIP() << reason;
    if (auto reason = p2p::testing::miniupnpd_skip_reason(); !reason.empty())
      GTEST_SKIP() << reason;
    if (GetParam().sigterm)
      for (const char* tool : {kXvfb, kDbusRunSession})
        if (!fs::exists(tool))
          GTEST_SKIP() << "needs " << tool;
    lab_ = std::make_unique<p2p::testing::NatLab>(
        Nat::kEndpointIndependent, Nat::kEndpointIndependent,
        [](const std::string& what) { ADD_FAILURE() << what; });
    const auto via = GetParam().via;
    // A router that speaks NAT-PMP alone: PCP requests go unanswered.
    if (via == Via::kNatPmp)
      lab_->exec("natA", "nft add rule ip lab input udp dport 5351 @th,64,8 2 drop");
    router_ = std::make_unique<Miniupnpd>(
        *lab_, via == Via::kUpnp ? Miniupnpd::Protocol::kUpnp : Miniupnpd::Protocol::kNatPmp);
    ASSERT_FALSE(router_->failed()) << router_->log();
    fs::create_directories(dir_ / "data");
  }

  void TearDown() override {
    router_.reset();
    lab_.reset();
  }

  // The environment of the program: its own folders, no system bus, the endpoint's log.
  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"HOME", dir_.path().string()},
            {"XDG_CONFIG_HOME", (dir_ / "config").string()},
            {"XDG_DATA_HOME", (dir_ / "xdg-data").string()},
            {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir_ / "no-bus").string()},
            {"OMBRIK_LOG", "warn,ombrik_p2p::endpoint=debug"}};
  }
  fs::path log() const { return dir_ / "program.log"; }

  // Waits until miniupnpd forwards a port, then has natA drop the first two packets that would
  // remove it: PCP or NAT-PMP requests of lifetime 0 (the lifetime's field at byte 4 of a PCP
  // request, at byte 8 of a NAT-PMP one), or the first two openings of a TCP connection to the
  // UPnP server. Whether a port was forwarded within `limit`.
  bool mapped(std::chrono::milliseconds limit) {
    if (!eventually([&] { return !router_->forwarded_ports().empty(); }, limit))
      return false;
    // Each rule with the size of its packet (IPv4): a quota of two and a half of them lets the
    // first two through the drop.
    const auto via = GetParam().via;
    const char* match = via == Via::kPcp      ? "udp dport 5351 @th,64,8 2 @th,96,32 0"
                        : via == Via::kNatPmp ? "udp dport 5351 @th,64,16 1 @th,128,32 0"
                                              : "tcp flags syn";
    const int size = via == Via::kPcp ? 88 : via == Via::kNatPmp ? 40 : 60;
    const std::string quota =
        GetParam().silent ? "" : " quota until " + std::to_string(size * 5 / 2) + " bytes";
    return lab_
        ->exec("natA", std::string("nft add rule ip lab input iifname lan ") + match + quota +
                           " counter drop")
        .has_value();
  }
  // The packets the rule of mapped() dropped.
  std::string dropped() {
    auto rules = lab_->exec("natA", "nft list chain ip lab input").value_or("");
    auto at = rules.find("counter packets ");
    return at == std::string::npos ? "" : rules.substr(at + 16, rules.find(' ', at + 16) - at - 16);
  }

  ombrik::testing::TempDir dir_;
  std::unique_ptr<p2p::testing::NatLab> lab_;
  std::unique_ptr<Miniupnpd> router_;
};

TEST_P(PortMappingAtExit, TheProgramsEndLeavesNoMappingOnTheRouter) {
  const auto& c = GetParam();
  std::optional<int> code;
  long quit_ms = -1;
  if (!c.sigterm) {
    auto all = env();
    all.emplace_back("OMBRIK_HOME", (dir_ / "data").string());
    Driver driver(DriverOptions{
        .program = "/usr/sbin/ip",
        .home = dir_ / "data",
        .args = {"netns", "exec", lab_->ns("homeA"), OMBRIK_DRIVER, "--no-update-check"},
        .env = all,
        .stderr_file = log()});
    ASSERT_TRUE(driver.wait_event("ready").has_value()) << read_text(log());
    ASSERT_TRUE(mapped(20s)) << read_text(log()) << router_->log();
    auto quit = std::chrono::steady_clock::now();
    EXPECT_TRUE(driver.tray("quit").ok);
    code = driver.wait_exit(20s);
    quit_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - quit)
                  .count();
    RecordProperty("quit_ms", std::to_string(quit_ms));
  } else {
    // A display of its own (Xvfb takes a free number and says which), a session bus, and the
    // program, which writes its process id and takes the place of the shell that wrote it. The
    // script's own end (SIGTERM, from a test stopped early) takes them all with it.
    const auto pid_file = dir_ / "pid";
    const std::string script =
        "Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>\"$1/display\" 2>/dev/null &\n"
        "x=$!\n"
        "trap 'kill $(cat \"$1/pid\" 2>/dev/null) $d $x 2>/dev/null; exit 143' TERM\n"
        "for i in $(seq 100); do [ -s \"$1/display\" ] && break; sleep 0.1; done\n"
        "export DISPLAY=:$(cat \"$1/display\")\n"
        "dbus-run-session -- sh -c 'echo $$ > \"$1/pid\"; exec \"$0\" 2>\"$1/program.log\"' "
        "\"$0\" \"$1\" &\n"
        "d=$!\n"
        "wait $d\n"
        "code=$?\n"
        "kill $x\n"
        "exit $code\n";
    auto all = env();
    all.emplace_back("OMBRIK_HOME", (dir_ / "data").string());
    // As in the window tests: the window's libraries (fontconfig) keep what they allocated.
    const char* asan = std::getenv("ASAN_OPTIONS");
    all.emplace_back("ASAN_OPTIONS",
                     std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "detect_leaks=0");
    Process program({"/usr/sbin/ip", "netns", "exec", lab_->ns("homeA"), "/bin/sh", "-c", script,
                     OMBRIK_APP, dir_.path().string()},
                    all);
    ASSERT_TRUE(eventually([&] { return !read_text(pid_file).empty(); }, 20s));
    const pid_t pid = std::stoi(read_text(pid_file));
    ASSERT_TRUE(mapped(30s)) << read_text(log()) << router_->log();
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    // The program's end ends its session bus and then its display.
    code = program.wait_exit(30s);
    EXPECT_FALSE(fs::exists(fs::path("/proc") / std::to_string(pid)));
  }
  ASSERT_EQ(code, 0) << read_text(log());
  if (c.silent) {
    // The wait for the router is bounded: the program ends, and the mapping stays.
    EXPECT_LT(quit_ms, 4000);
    EXPECT_THAT(router_->leases(), ::testing::SizeIs(1));
    return;
  }
  EXPECT_EQ(dropped(), "2");
  EXPECT_THAT(router_->forwarded_ports(), ::testing::IsEmpty())
      << read_text(log()) << router_->log();
  EXPECT_THAT(router_->leases(), ::testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Ends, PortMappingAtExit,
                         ::testing::Values(Case{"QuitPcp", Via::kPcp, false},
                                           Case{"QuitNatPmp", Via::kNatPmp, false},
                                           Case{"QuitUpnp", Via::kUpnp, false},
                                           Case{"QuitPcpSilentRouter", Via::kPcp, false, true},
                                           Case{"QuitUpnpSilentRouter", Via::kUpnp, false, true},
                                           Case{"SigtermPcp", Via::kPcp, true},
                                           Case{"SigtermUpnp", Via::kUpnp, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ombrik::desktop::testing
