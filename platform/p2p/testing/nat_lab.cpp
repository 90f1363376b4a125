#include "platform/p2p/testing/nat_lab.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>

namespace ombrik::p2p::testing {
namespace {

constexpr const char* kIp = "/usr/sbin/ip";
constexpr const char* kConntrack = "/usr/sbin/conntrack";
constexpr const char* kNamespaces[] = {"inet", "natA", "homeA", "natB", "homeB"};

// Runs a shell command; its exit status and output (standard error included).
std::pair<int, std::string> shell(const std::string& command) {
  std::string out;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p)
    return {-1, "popen failed"};
  char buf[4096];
  while (auto n = fread(buf, 1, sizeof buf, p))
    out.append(buf, n);
  return {pclose(p), std::move(out)};
}

}  // namespace

std::string nat_lab_skip_reason() {
  if (geteuid() != 0)
    return "needs root to make network namespaces";
  for (const char* tool : {"/usr/sbin/ip", "/usr/sbin/nft", "/usr/bin/turnserver"})
    if (!std::filesystem::exists(tool))
      return std::string("needs ") + tool;
  return {};
}

std::string rebind_skip_reason() {
  if (auto reason = nat_lab_skip_reason(); !reason.empty())
    return reason;
  if (!std::filesystem::exists(kConntrack))
    return std::string("needs ") + kConntrack;
  return {};
}

NatLab::NatLab(Nat a, Nat b, ErrorSink on_error) : on_error_(std::move(on_error)) {
  // Two labs of one process (one after the other, or a test and a benchmark row) never share
  // names, even when the first one's namespaces are still going away.
  static std::atomic<int> made{0};
  prefix_ = "onat" + std::to_string(getpid() % 100000) + "x" + std::to_string(made++) + "-";
  for (const char* n : kNamespaces)
    run(std::string(kIp) + " netns add " + ns(n));
  link("inet", "wa", "natA", "wan");
  link("inet", "wb", "natB", "wan");
  link("natA", "lan", "homeA", "eth0");
  link("natB", "lan", "homeB", "eth0");
  addr("inet", "wa", "10.200.1.1/24");
  addr("inet", "wb", "10.200.2.1/24");
  addr("natA", "wan", "10.200.1.2/24");
  addr("natA", "lan", "192.168.1.1/24");
  addr("homeA", "eth0", "192.168.1.2/24");
  addr("natB", "wan", "10.200.2.2/24");
  addr("natB", "lan", "192.168.2.1/24");
  addr("homeB", "eth0", "192.168.2.2/24");
  route("natA", "10.200.1.1");
  route("natB", "10.200.2.1");
  route("homeA", "192.168.1.1");
  route("homeB", "192.168.2.1");
  for (const char* n : {"inet", "natA", "natB"})
    exec(n, "sysctl -qw net.ipv4.ip_forward=1");
  nat("natA", a);
  nat("natB", b);
}

NatLab::~NatLab() {
  for (const char* n : kNamespaces)
    std::system((std::string(kIp) + " netns del " + ns(n) + " 2>/dev/null").c_str());
}

std::vector<std::string> NatLab::in(const std::string& name,
                                    std::vector<std::string> program) const {
  std::vector<std::string> argv = {kIp, "netns", "exec", ns(name)};
  argv.insert(argv.end(), program.begin(), program.end());
  return argv;
}

std::optional<std::string> NatLab::exec(const std::string& name, const std::string& command) {
  return run(std::string(kIp) + " netns exec " + ns(name) + " " + command);
}

void NatLab::cut(bool on) {
  exec("natA", on ? "nft add rule ip lab cut meta l4proto udp drop" : "nft flush chain ip lab cut");
}

void NatLab::rebind(const std::string& n) {
  exec(n, "nft flush chain ip lab masq");
  exec(n, "nft add rule ip lab masq oifname wan meta l4proto udp masquerade to :20000-29999");
  exec(n, "nft add rule ip lab masq oifname wan masquerade");
  exec(n, std::string(kConntrack) + " -D -p udp");
}

std::pair<std::uint64_t, std::uint64_t> NatLab::counted() {
  auto text = exec("natB", "nft list chain ip lab tally").value_or("");
  std::regex counter(R"(meta l4proto (udp|tcp) counter packets \d+ bytes (\d+))");
  std::uint64_t udp = 0, tcp = 0;
  for (std::sregex_iterator it(text.begin(), text.end(), counter), end; it != end; ++it)
    ((*it)[1] == "udp" ? udp : tcp) = std::stoull((*it)[2]);
  return {udp, tcp};
}

std::optional<std::string> NatLab::run(const std::string& command) {
  auto [rc, out] = shell(command);
  if (rc == 0)
    return out;
  std::string what = command + ": " + out;
  if (on_error_)
    on_error_(what);
  else
    std::cerr << what << "\n";
  return std::nullopt;
}

void NatLab::link(const std::string& a, const std::string& an, const std::string& b,
                  const std::string& bn) {
  run(std::string(kIp) + " -n " + ns(a) + " link add " + an + " type veth peer name " + bn +
      " netns " + ns(b));
}

void NatLab::addr(const std::string& n, const std::string& dev, const std::string& cidr) {
  run(std::string(kIp) + " -n " + ns(n) + " addr add " + cidr + " dev " + dev);
  run(std::string(kIp) + " -n " + ns(n) + " link set " + dev + " up");
  run(std::string(kIp) + " -n " + ns(n) + " link set lo up");
}

void NatLab::route(const std::string& n, const std::string& via) {
  run(std::string(kIp) + " -n " + ns(n) + " route add default via " + via);
}

void NatLab::nat(const std::string& n, Nat kind) {
  auto path = std::filesystem::temp_directory_path() / (prefix_ + n + ".nft");
  std::ofstream(path) << "table ip lab {\n"
                      << "  chain masq { type nat hook postrouting priority srcnat;\n"
                      << "    oifname \"wan\" masquerade"
                      << (kind == Nat::kSymmetric ? " fully-random" : "") << "\n  }\n"
                      << "  chain cut {}\n"
                      // As a home router's firewall: nothing new from outside reaches the
                      // router itself (which would also hold a port a mapping needs).
                      << "  chain input { type filter hook input priority 0;\n"
                      << "    iifname \"wan\" ct state new drop\n  }\n"
                      << "  chain tally {\n    meta l4proto udp counter\n"
                      << "    meta l4proto tcp counter\n  }\n"
                      << "  chain through { type filter hook forward priority 0;\n"
                      << "    jump cut\n    jump tally\n  }\n}\n";
  exec(n, "nft -f " + path.string());
  std::filesystem::remove(path);
}

std::string wait_line(ChildProcess& p, const std::string& want, std::chrono::milliseconds limit,
                      std::vector<std::string>* seen) {
  using namespace std::chrono_literals;
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left <= 0ms)
      return "";
    auto line = p.line(left);
    if (line.empty())
      return "";
    if (seen)
      seen->push_back(line);
    if (line.starts_with(want))
      return line;
  }
}

}  // namespace ombrik::p2p::testing
