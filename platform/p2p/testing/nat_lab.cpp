/*
 * Builds a small internet from Linux network namespaces, by running ip, nft and conntrack through
 * the shell. "inet" stands in the middle, natA and natB are routers on it, and homeA and homeB sit
 * behind them. The NatLab constructor lays this out and loads the firewall tables; later calls
 * change single chains or read their counters back with a regex. A failed command is reported by
 * run() and the lab carries on, so the error sink is where a broken setup shows. Miniupnpd and
 * LinkDelay alter a finished lab, and LabInternet starts servers in its "inet".
 */
#include "platform/p2p/testing/nat_lab.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <thread>

namespace ombrik::p2p::testing {
namespace {

constexpr const char* kIp = "/usr/sbin/ip";
constexpr const char* kConntrack = "/usr/sbin/conntrack";
// The short names used throughout the lab; ns() turns one into the name the system knows. Creation
// and removal both walk this list, so a namespace added here is also cleaned up.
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
  // pclose() gives a wait status rather than the bare exit code: an exit code of 1 reads as 256.
  // Zero still means success, and run() tests for nothing else.
  return {pclose(p), std::move(out)};
}

// The rule of NatLab::forward_tcp: `port` on the outside on to `host` behind the NAT.
std::string port_forward_rule(const std::string& host, std::uint16_t port) {
  auto p = std::to_string(port);
  return "nft add rule ip forward pre iifname wan tcp dport " + p + " dnat to " + host + ":" + p;
}

// The number in the file at `path`, or -1.
pid_t read_pid(const std::string& path) {
  std::ifstream in(path);
  long pid = -1;
  in >> pid;
  // A missing file leaves pid at -1 and a text that is no number makes it 0; both come out as -1.
  // Refusing 1 and below matters because LinkDelay passes the result to ::kill(), once negated,
  // and an argument of -1 there signals every process it may reach.
  return pid > 1 ? static_cast<pid_t>(pid) : -1;
}

constexpr const char* kVdeSwitch = "/usr/bin/vde_switch";
constexpr const char* kWirefilter = "/usr/bin/wirefilter";

}  // namespace

// An empty string means that nothing is missing; otherwise the first unmet need is named.
std::string nat_lab_skip_reason() {
  if (geteuid() != 0)
    return "needs root to make network namespaces";
  for (const char* tool : {"/usr/sbin/ip", "/usr/sbin/nft", "/usr/bin/turnserver"})
    if (!std::filesystem::exists(tool))
      return std::string("needs ") + tool;
  return {};
}

// Has the needs of the lab plus conntrack, which rebind() runs.
std::string rebind_skip_reason() {
  if (auto reason = nat_lab_skip_reason(); !reason.empty())
    return reason;
  if (!std::filesystem::exists(kConntrack))
    return std::string("needs ") + kConntrack;
  return {};
}

// Takes the full name under /run/netns, not a short one such as "natA". setns() moves the calling
// thread alone: threads that already run stay where they are, and so do sockets already open.
bool enter_netns(const std::string& netns) {
  int ns = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
  if (ns < 0)
    return false;
  bool entered = ::setns(ns, CLONE_NEWNET) == 0;
  ::close(ns);
  return entered;
}

NatLab::NatLab(Nat a, Nat b, ErrorSink on_error) : on_error_(std::move(on_error)) {
  // The whole process id: labs of processes that run at once never share names (one cut to
  // fewer digits would give two of them the same). Two labs of one process (one after the
  // other, or a test and a benchmark row) never do either, even when the first one's
  // namespaces are still going away.
  static std::atomic<int> made{0};
  // The first lab of process 1234 gets "onat1234x0-" and its second "onat1234x1-".
  prefix_ = "onat" + std::to_string(getpid()) + "x" + std::to_string(made++) + "-";
  for (const char* n : kNamespaces) {
    // Left by a process of this id that was killed before it removed them: its own are gone.
    if (std::filesystem::exists("/run/netns/" + ns(n)))
      run(std::string(kIp) + " netns del " + ns(n));
    run(std::string(kIp) + " netns add " + ns(n));
  }
  // The order from here on is needed: a link names two namespaces that must exist, an address
  // needs its device, and a default route needs a gateway the addresses already make reachable.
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
  // "inet" gets no route to the two 192.168 networks, so a packet from there reaches a home only
  // through a translation its NAT made.
  route("natA", "10.200.1.1");
  route("natB", "10.200.2.1");
  route("homeA", "192.168.1.1");
  route("homeB", "192.168.2.1");
  // These three pass packets between their interfaces; the homes are end hosts and need no
  // forwarding.
  for (const char* n : {"inet", "natA", "natB"})
    exec(n, "sysctl -qw net.ipv4.ip_forward=1");
  nat("natA", a);
  nat("natB", b);
}

NatLab::~NatLab() {
  // Errors are thrown away here instead of going through run(), so a lab that was built only in
  // part does not report the namespaces it lacks. Removing a namespace takes its interfaces and
  // its nftables rules with it.
  for (const char* n : kNamespaces)
    std::system((std::string(kIp) + " netns del " + ns(n) + " 2>/dev/null").c_str());
}

// Gives an argument vector for ChildProcess, which involves no shell: arguments with spaces need
// no quotes here, unlike in exec().
std::vector<std::string> NatLab::in(const std::string& name,
                                    std::vector<std::string> program) const {
  std::vector<std::string> argv = {kIp, "netns", "exec", ns(name)};
  argv.insert(argv.end(), program.begin(), program.end());
  return argv;
}

std::optional<std::string> NatLab::exec(const std::string& name, const std::string& command) {
  // The command becomes part of a shell line as it stands. Braces and semicolons meant for nft
  // therefore need quotes, and whatever follows an unquoted semicolon or pipe would run outside
  // the namespace.
  return run(std::string(kIp) + " netns exec " + ns(name) + " " + command);
}

// Works on the chain that nat() leaves empty and that forwarded packets pass first. Each call with
// true adds one more rule, and one call with false removes them all.
void NatLab::cut(bool on) {
  exec("natA", on ? "nft add rule ip lab cut meta l4proto udp drop" : "nft flush chain ip lab cut");
}

// Moves the UDP flows of one NAT to new outside ports. NAT rules are consulted for the first
// packet of a tracked flow, so the new rules are put in place before the tracked flows are
// deleted; in the other order, a packet in between could get its mapping from the old rule.
void NatLab::rebind(const std::string& n) {
  // Takes out the masquerade rule that nat() chose, with its random ports in the case of
  // kSymmetric.
  exec(n, "nft flush chain ip lab masq");
  exec(n, "nft add rule ip lab masq oifname wan meta l4proto udp masquerade to :20000-29999");
  // The flushed rule covered the other protocols as well, so they need one of their own to be
  // translated still.
  exec(n, "nft add rule ip lab masq oifname wan masquerade");
  exec(n, std::string(kConntrack) + " -D -p udp");
}

// Gives the bytes of UDP and of TCP that natB forwarded, both directions together. If the listing
// fails, both are 0.
std::pair<std::uint64_t, std::uint64_t> NatLab::counted() {
  auto text = exec("natB", "nft list chain ip lab tally").value_or("");
  std::regex counter(R"(meta l4proto (udp|tcp) counter packets \d+ bytes (\d+))");
  std::uint64_t udp = 0, tcp = 0;
  // The conditional in parentheses chooses which of the two variables is assigned: "meta l4proto
  // udp counter packets 3 bytes 180" sets udp to 180.
  for (std::sregex_iterator it(text.begin(), text.end(), counter), end; it != end; ++it)
    ((*it)[1] == "udp" ? udp : tcp) = std::stoull((*it)[2]);
  return {udp, tcp};
}

// A name other than "natA" selects the host behind natB. Adding a table or chain that exists
// already is no error for nft, so calls for several ports add up.
void NatLab::forward_tcp(const std::string& nat, std::uint16_t port) {
  std::string host = nat == "natA" ? "192.168.1.2" : "192.168.2.2";
  exec(nat, "nft add table ip forward");
  exec(nat, "nft add chain ip forward pre '{ type nat hook prerouting priority dstnat; }'");
  exec(nat, port_forward_rule(host, port));
}

// The table is made on first use and its chain emptied on each call, so a new rate replaces the
// old one and the counts start again from zero.
void NatLab::lose(double percent) {
  exec("inet", "nft add table ip loss");
  exec("inet", "nft add chain ip loss through '{ type filter hook forward priority 0; }'");
  exec("inet", "nft flush chain ip loss through");
  // In hundredths of a percent, so that 0.5% and the like can be asked too.
  auto parts = static_cast<long>(percent * 100 + 0.5);
  std::string between =
      "nft add rule ip loss through ip saddr 10.200.0.0/16 ip daddr 10.200.0.0/16 ";
  // Stands ahead of the dropping rule and therefore counts the packets that are lost as well. For
  // 0.5 percent, parts is 50, and a draw from 0 to 9999 falls below 50 in 0.5% of the cases.
  exec("inet", between + "counter");
  if (parts > 0)
    exec("inet", between + "numgen random mod 10000 lt " + std::to_string(parts) + " counter drop");
}

// Needs an earlier lose(): without its chain the listing fails, which is reported, and both
// numbers are 0. The second number includes the first.
std::pair<std::uint64_t, std::uint64_t> NatLab::lost() {
  auto text = exec("inet", "nft list chain ip loss through").value_or("");
  // The optional last group tells the two rules apart, as the dropping one is listed with "drop"
  // behind its counter.
  std::regex counter(R"(counter packets (\d+) bytes \d+( drop)?)");
  std::uint64_t dropped = 0, seen = 0;
  for (std::sregex_iterator it(text.begin(), text.end(), counter), end; it != end; ++it)
    ((*it)[2].matched ? dropped : seen) = std::stoull((*it)[1]);
  return {dropped, seen};
}

// Nothing stands for a failure, while a command that succeeds silently gives an empty string.
// Callers must test whether there is a value, not whether the text is empty.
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

// The second end is created directly in the other namespace, so names such as "eth0" and "wan" can
// be used again in each without ever meeting.
void NatLab::link(const std::string& a, const std::string& an, const std::string& b,
                  const std::string& bn) {
  run(std::string(kIp) + " -n " + ns(a) + " link add " + an + " type veth peer name " + bn +
      " netns " + ns(b));
}

void NatLab::addr(const std::string& n, const std::string& dev, const std::string& cidr) {
  run(std::string(kIp) + " -n " + ns(n) + " addr add " + cidr + " dev " + dev);
  run(std::string(kIp) + " -n " + ns(n) + " link set " + dev + " up");
  // A new namespace starts with its loopback device down. Setting it up again for a second address
  // changes nothing.
  run(std::string(kIp) + " -n " + ns(n) + " link set lo up");
}

void NatLab::route(const std::string& n, const std::string& via) {
  run(std::string(kIp) + " -n " + ns(n) + " route add default via " + via);
}

// Loads one table in which forwarded packets pass cut before tally, so that what cut drops is not
// counted. With fully-random, each new flow gets a random outside port, so two destinations see
// different ports for one socket; without it, masquerading keeps the source port where that is
// free.
void NatLab::nat(const std::string& n, Nat kind) {
  // The prefix in the file name keeps labs that run at once from overwriting each other's rules.
  auto path = std::filesystem::temp_directory_path() / (prefix_ + n + ".nft");
  // The stream is a temporary that is closed at the end of this statement, so the file is complete
  // when nft reads it.
  std::ofstream(path) << "table ip lab {\n"
                      << "  chain masq { type nat hook postrouting priority srcnat;\n"
                      << "    oifname \"wan\" masquerade"
                      << (kind == Nat::kSymmetric ? " fully-random" : "") << "\n  }\n"
                      << "  chain cut {}\n"
                      // As a home router's firewall: nothing new from outside reaches the
                      // router itself (which would also hold a port a mapping needs).
                      << "  chain input { type filter hook input priority 0;\n"
                      << (kind == Nat::kPlainMasquerade ? ""
                                                        : "    iifname \"wan\" ct state new drop\n")
                      << "  }\n"
                      << "  chain tally {\n    meta l4proto udp counter\n"
                      << "    meta l4proto tcp counter\n  }\n"
                      << "  chain through { type filter hook forward priority 0;\n"
                      << "    jump cut\n    jump tally\n  }\n}\n";
  exec(n, "nft -f " + path.string());
  std::filesystem::remove(path);
}

std::string miniupnpd_skip_reason() {
  if (!std::filesystem::exists("/usr/sbin/miniupnpd"))
    return "needs /usr/sbin/miniupnpd (package miniupnpd-nftables)";
  return {};
}

// Prepares the address, the chains and the configuration before the daemon starts, since it is
// told to work on these tables. The lab is held by reference for rules() and has to outlive this
// object.
Miniupnpd::Miniupnpd(NatLab& lab, Protocol protocol) : lab_(lab) {
  using namespace std::chrono_literals;
  dir_ = std::filesystem::temp_directory_path() / (lab.ns("natA") + "-miniupnpd");
  std::filesystem::create_directories(dir_);
  // The external address: on natA, and routed to it from the internet.
  lab.exec("natA", std::string("ip addr add ") + kExternalAddress + "/32 dev wan");
  lab.exec("inet", std::string("ip route add ") + kExternalAddress + "/32 via 10.200.1.2");
  // The chains miniupnpd fills: forwarding, the redirects, and the source rewrite of a mapped
  // port's own traffic.
  std::ofstream(dir_ / "tables.nft")
      << "table inet miniupnpd {\n"
      << "  chain forward { type filter hook forward priority 0; policy accept;\n"
      << "    jump miniupnpd\n  }\n"
      << "  chain miniupnpd {}\n"
      << "  chain prerouting { type nat hook prerouting priority -100; policy accept;\n"
      << "    jump prerouting_miniupnpd\n  }\n"
      << "  chain postrouting { type nat hook postrouting priority 100; policy accept;\n"
      << "    jump postrouting_miniupnpd\n  }\n"
      << "  chain prerouting_miniupnpd {}\n"
      << "  chain postrouting_miniupnpd {}\n}\n";
  lab.exec("natA", "nft -f " + (dir_ / "tables.nft").string());
  // Exactly one of the two protocols is switched on, and the log text awaited below depends on the
  // same flag.
  bool natpmp = protocol == Protocol::kNatPmp;
  std::ofstream(dir_ / "miniupnpd.conf") << "ext_ifname=wan\n"
                                         << "ext_ip=" << kExternalAddress << "\n"
                                         << "listening_ip=lan\n"
                                         << "http_port=0\n"
                                         << "enable_natpmp=" << (natpmp ? "yes" : "no") << "\n"
                                         << "enable_upnp=" << (natpmp ? "no" : "yes") << "\n"
                                         << "min_lifetime=1\n"
                                         << "lease_file=" << (dir_ / "leases").string() << "\n"
                                         << "secure_mode=yes\n"
                                         << "system_uptime=no\n"
                                         << "notify_interval=60\n"
                                         << "clean_ruleset_interval=600\n"
                                         << "uuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b\n"
                                         << "upnp_table_name=miniupnpd\n"
                                         << "upnp_nat_table_name=miniupnpd\n"
                                         << "allow 1024-65535 192.168.1.0/24 1024-65535\n"
                                         << "deny 0-65535 0.0.0.0/0 0-65535\n";
  // Standard error into a file: ChildProcess reads standard output only.
  process_ = std::make_unique<ChildProcess>(
      lab.in("natA", {"/bin/sh", "-c",
                      "exec /usr/sbin/miniupnpd -d -4 -f " + (dir_ / "miniupnpd.conf").string() +
                          " -P " + (dir_ / "pid").string() + " 2>" + (dir_ / "log").string()}));
  // It serves once it says that NAT-PMP is on, or which port it serves UPnP on.
  for (int i = 0; i < 100; ++i) {
    auto text = log();
    if (text.find(natpmp ? "Listening for NAT-PMP" : "HTTP listening on port") != std::string::npos)
      return;
    if (text.find("EXITING") != std::string::npos)
      break;
    std::this_thread::sleep_for(100ms);
  }
  // Reached when the log says EXITING, or after 100 rounds of 100 ms, about 10 s.
  failed_ = true;
}

Miniupnpd::~Miniupnpd() {
  // The daemon must be gone before its directory is, as its log, pid file and leases are kept
  // there. The `exec` in its command let it take over the shell's process, so the signal reaches
  // it directly.
  process_.reset();
  std::error_code ec;
  // The overload with an error code does not throw on a failed removal, which a destructor must
  // not let out.
  std::filesystem::remove_all(dir_, ec);
}

std::string Miniupnpd::rules() {
  return lab_.exec("natA", "nft list chain inet miniupnpd prerouting_miniupnpd").value_or("");
}

// Picks the UDP redirects to homeA and gives their outside ports in the order nft lists them; TCP
// redirects do not match.
std::vector<std::uint16_t> Miniupnpd::forwarded_ports() {
  auto text = rules();
  // nft shows miniupnpd's protocol match as the raw header byte (0x11: UDP).
  std::regex rule(
      R"((?:@nh,72,8 0x11 th|udp|meta l4proto udp th) dport (\d+) dnat ip to 192\.168\.1\.2:)");
  std::vector<std::uint16_t> out;
  for (std::sregex_iterator it(text.begin(), text.end(), rule), end; it != end; ++it)
    out.push_back(static_cast<std::uint16_t>(std::stoul((*it)[1])));
  return out;
}

// Gives one entry per line of the lease file, and none when the file does not exist.
std::vector<std::string> Miniupnpd::leases() const {
  std::ifstream in(dir_ / "leases");
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);)
    if (!line.empty())
      out.push_back(line);
  return out;
}

// Reads the file afresh on each call. One that does not exist yet gives an empty text, which the
// constructor relies on while the daemon is starting.
std::string Miniupnpd::log() const {
  std::ifstream in(dir_ / "log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string link_delay_skip_reason() {
  for (const char* tool : {kVdeSwitch, kWirefilter})
    if (!std::filesystem::exists(tool))
      return std::string("needs ") + tool + " (Debian's vde2)";
  return {};
}

// Puts a delay into the link between "inet" and natA by moving the inner address from wa to the
// far end of a chain of virtual devices. Any step that fails returns early or leaves made false,
// so ok_ becomes true only when the whole chain stands.
LinkDelay::LinkDelay(NatLab& lab, std::chrono::milliseconds each_way)
    : dir_((std::filesystem::temp_directory_path() / (lab.ns("inet") + "vde")).string()) {
  if (!link_delay_skip_reason().empty())
    return;
  // wa -- bridge dl -- tap ta == vde_switch == wirefilter == tap tb (10.200.1.1)
  std::string ip = std::string(kIp) + " ";
  // The bridge must exist before ta and wa can join it, and wa gives up the address before tb
  // takes it. The first failure stops the rest.
  bool made = lab.exec("inet", ip + "addr del 10.200.1.1/24 dev wa") &&
              lab.exec("inet", ip + "link add dl type bridge") &&
              lab.exec("inet", ip + "tuntap add ta mode tap") &&
              lab.exec("inet", ip + "tuntap add tb mode tap") &&
              lab.exec("inet", ip + "link set ta master dl") &&
              lab.exec("inet", ip + "link set wa master dl") &&
              lab.exec("inet", ip + "addr add 10.200.1.1/24 dev tb");
  for (const char* dev : {"dl", "ta", "tb"})
    made = made && lab.exec("inet", ip + "link set " + dev + " up");
  // Frames crossing the bridge are not routed packets: the loss rule must not see them twice.
  lab.exec("inet", "sh -c 'sysctl -qw net.bridge.bridge-nf-call-iptables=0 2>/dev/null; true'");
  if (!made)
    return;
  // Both programs stay in the background. If they kept the output pipe of popen() open, shell()
  // would wait for its end as long as they run.
  std::string log = " </dev/null >" + dir_ + ".log 2>&1";
  made = lab.exec("inet", std::string(kVdeSwitch) + " --daemon --hub --tap ta --sock " + dir_ +
                              " --pidfile " + dir_ + ".pid" + log)
             .has_value();
  // wirefilter reads commands on its standard input: a pipe that stays open keeps it running.
  made = made && lab.exec("inet", "setsid -f sh -c 'echo $$ >" + dir_ + ".wf; sleep infinity | " +
                                      kWirefilter + " -v " + dir_ + ":tap://tb -d " +
                                      std::to_string(each_way.count()) + "'" + log)
                     .has_value();
  ok_ = made;
}

LinkDelay::~LinkDelay() {
  // setsid made the shell whose id is in this file the leader of a process group, so the negated
  // id reaches the shell, sleep and wirefilter together. The switch below is signalled by its own
  // id.
  if (auto pid = read_pid(dir_ + ".wf"); pid > 0)
    ::kill(-pid, SIGTERM);
  if (auto pid = read_pid(dir_ + ".pid"); pid > 0)
    ::kill(pid, SIGTERM);
  std::error_code ignored;
  // These files lie beside dir_ and not in it, so removing the directory would leave them behind.
  for (const char* end : {".wf", ".pid", ".log"})
    std::filesystem::remove(dir_ + end, ignored);
  std::filesystem::remove_all(dir_, ignored);
}

LabInternet::LabInternet(const NatLab& lab, const std::string& relay_program)
    : relay(lab.in("inet", {relay_program, "--listen", "10.200.1.1:0"})),
      stun(lab.in("inet", {"/usr/bin/turnserver", "-n", "--no-cli", "--stun-only",
                           "--listening-ip=10.200.1.1", "--listening-port=3478", "--no-tls",
                           "--no-dtls", "--log-file=stdout", "--simple-log"})) {
  // The relay listens on port 0 and the system picks the port, so the address to use is known from
  // its first line alone. Waiting for that line also waits for the relay to be up.
  auto banner = relay.line();
  url = banner.substr(banner.find("http://") == std::string::npos ? 0 : banner.find("http://"));
}

// Reads lines until one starts with `want`. Those passed over are gone from the pipe and cannot be
// found by a later call, but `seen` collects them, with the match as its last entry.
std::string wait_line(ChildProcess& p, const std::string& want, std::chrono::milliseconds limit,
                      std::vector<std::string>* seen) {
  using namespace std::chrono_literals;
  // The deadline is fixed once, so lines that do not match use up the same limit.
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The cast cuts off fractions, so less than one millisecond left counts as none.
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
