// Two computers in two home networks, each behind a NAT of its own (p2p::testing::NatLab), each
// running the program (the test driver) with its own data folder. The lab's internet holds the
// instance (the relay over TLS, also answering STUN on port 3478) and the family directory
// stand-in. Each user types the instance's address in the settings, the two form a family group
// and one downloads the other's shared folder: it arrives byte for byte, over the direct path
// between the NATs where both map a port to any peer alike (also on routers that drop nothing
// sent to them), and over the relay where one NAT maps per destination. Needs root; skipped with
// the reason otherwise.
#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/tests/driver_fixture.hpp"
#include "engine/registry_ops.hpp"
#include "platform/p2p/testing/nat_lab.hpp"

namespace ombrik::desktop::testing {
namespace {

namespace fs = std::filesystem;
using engine::testing::pattern_bytes;
using p2p::testing::Nat;

// The lab's internet address: the instance's host, as a user types it.
constexpr const char* kInternet = "10.200.1.1";

// One computer: its folder (home, data folder, Downloads), the lab's home network it sits in,
// and its running program.
struct Computer : FamilyComputer {
  std::string network;  // "homeA" or "homeB"

  fs::path log() const { return root / "driver.log"; }
  json::Value group(const std::string& code) {
    const auto groups = snapshot()["family"]["groups"];
    for (const auto& g : groups)
      if (g["code"] == code)
        return g;
    return json::Value::object();
  }
  json::Value downloads_list() { return snapshot()["family"]["downloads"]; }
};

// A file whose removal goes with this object.
struct RemovedAtEnd {
  fs::path path;
  ~RemovedAtEnd() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

// The family directory's HTTPS front on the lab's internet: the stand-in serves plain HTTP on a
// loopback address only, and the program speaks plain HTTP to its own computer alone. Listens on
// `address`:0 in the namespace `netns` and passes each connection, once its TLS handshake with
// `certificate` is done, on to 127.0.0.1:`port` there.
class TlsFront {
 public:
  TlsFront(const std::string& netns, const std::string& address, std::uint16_t port,
           const fs::path& certificate, const fs::path& key)
      : upstream_port_(port) {
    gnutls_certificate_allocate_credentials(&credentials_);
    if (gnutls_certificate_set_x509_key_file(credentials_, certificate.c_str(), key.c_str(),
                                             GNUTLS_X509_FMT_PEM) < 0)
      return;
    // The sockets are made in the lab's namespace, by a thread that enters it for good.
    std::promise<std::uint16_t> bound;
    auto port_of = bound.get_future();
    accepter_ = std::thread([this, netns, address, &bound] {
      if (!p2p::testing::enter_netns(netns)) {
        bound.set_value(0);
        return;
      }
      listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in at{};
      at.sin_family = AF_INET;
      ::inet_pton(AF_INET, address.c_str(), &at.sin_addr);
      socklen_t length = sizeof at;
      if (::bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
          ::listen(listener_, 16) != 0 ||
          ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &length) != 0) {
        bound.set_value(0);
        return;
      }
      bound.set_value(ntohs(at.sin_port));
      for (;;) {
        int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
          return;  // shut down
        int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(upstream_port_);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(upstream, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
          ::close(upstream);
          ::close(client);
          continue;
        }
        std::lock_guard lock(mu_);
        pumps_.emplace_back([this, client, upstream] { pump(client, upstream); });
      }
    });
    port_ = port_of.get();
  }

  ~TlsFront() {
    if (listener_ >= 0)
      ::shutdown(listener_, SHUT_RDWR);
    if (accepter_.joinable())
      accepter_.join();
    if (listener_ >= 0)
      ::close(listener_);
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (auto& t : pumps_)
      t.join();
    gnutls_certificate_free_credentials(credentials_);
  }

  // The port it listens on; 0 when it could not.
  std::uint16_t port() const { return port_; }

 private:
  void pump(int client, int upstream) {
    gnutls_session_t session = nullptr;
    gnutls_init(&session, GNUTLS_SERVER);
    gnutls_set_default_priority(session);
    gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials_);
    gnutls_transport_set_int(session, client);
    gnutls_handshake_set_timeout(session, 10'000);
    int rc = 0;
    do
      rc = gnutls_handshake(session);
    while (rc < 0 && gnutls_error_is_fatal(rc) == 0);
    char buffer[16384];
    while (rc >= 0) {
      pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
      if (gnutls_record_check_pending(session) == 0 && ::poll(fds, 2, 200) <= 0) {
        if (stopping_)
          break;
        continue;
      }
      if (gnutls_record_check_pending(session) > 0 || (fds[0].revents & (POLLIN | POLLHUP))) {
        auto n = gnutls_record_recv(session, buffer, sizeof buffer);
        if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED)
          continue;
        if (n <= 0 || ::send(upstream, buffer, n, MSG_NOSIGNAL) != n)
          break;
      }
      if (fds[1].revents & (POLLIN | POLLHUP)) {
        auto n = ::recv(upstream, buffer, sizeof buffer, 0);
        if (n <= 0 || gnutls_record_send(session, buffer, n) != n)
          break;
      }
    }
    gnutls_bye(session, GNUTLS_SHUT_WR);
    gnutls_deinit(session);
    ::close(client);
    ::close(upstream);
  }

  std::uint16_t upstream_port_;
  std::uint16_t port_ = 0;
  gnutls_certificate_credentials_t credentials_ = nullptr;
  int listener_ = -1;
  std::thread accepter_;
  std::mutex mu_;
  std::vector<std::thread> pumps_;
  std::atomic<bool> stopping_{false};
};

struct Case {
  const char* name;
  Nat a;  // Anna's NAT, the owner of the folder
  Nat b;  // Bob's NAT, who downloads it
  bool direct;
};

void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

class FamilyNat : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0)
      GTEST_SKIP() << "needs root to make network namespaces";
    for (const char* tool : {"/usr/sbin/ip", "/usr/sbin/nft", "/usr/bin/openssl"})
      if (!fs::exists(tool))
        GTEST_SKIP() << "needs " << tool;
    const auto& c = GetParam();
    lab_ = std::make_unique<p2p::testing::NatLab>(
        c.a, c.b, [](const std::string& what) { ADD_FAILURE() << what; });
    for (auto step :
         {&FamilyNat::make_certificates, &FamilyNat::start_instance, &FamilyNat::start_directory}) {
      (this->*step)();
      if (HasFatalFailure())
        return;
    }
  }

  void TearDown() override {
    computers_.clear();
    front_.reset();
    directory_.reset();
    relay_.reset();
    trust_.clear();
    lab_.reset();
  }

  // A certificate authority of the lab's own and the relay's certificate for 10.200.1.1 from
  // it. The homes' computers trust it as their system's authorities: `ip netns exec` gives the
  // programs of a namespace /etc/netns/NAME/ssl as their /etc/ssl.
  void make_certificates() {
    const fs::path ca = dir_ / "ca";
    fs::create_directories(ca);
    engine::testing::write_file(ca / "relay.ext",
                                std::string("subjectAltName=IP:") + kInternet +
                                    "\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
                                    "extendedKeyUsage=serverAuth\n");
    const std::string d = ca.string() + "/";
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes ";
    const std::vector<std::string> commands = {
        "openssl req -x509" + ec + "-keyout " + d + "ca.key -out " + d +
            "ca.pem -days 2 -subj '/CN=Lab instance CA'",
        "openssl req" + ec + "-keyout " + d + "relay.key -out " + d +
            "relay.csr -subj '/CN=" + kInternet + "'",
        "openssl x509 -req -in " + d + "relay.csr -CA " + d + "ca.pem -CAkey " + d +
            "ca.key -CAcreateserial -out " + d + "relay.pem -days 2 -extfile " + d + "relay.ext"};
    for (const auto& command : commands)
      ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
    for (const char* home : {"homeA", "homeB"}) {
      auto etc = fs::path("/etc/netns") / lab_->ns(home);
      trust_.push_back(std::make_unique<RemovedAtEnd>(RemovedAtEnd{etc}));
      fs::create_directories(etc / "ssl" / "certs");
      fs::copy_file(ca / "ca.pem", etc / "ssl" / "certs" / "ca-certificates.crt");
    }
  }

  // The relay on the internet, over TLS, with STUN on port 3478 of the same host.
  void start_instance() {
    const fs::path ca = dir_ / "ca";
    relay_ = std::make_unique<Process>(
        lab_->in("inet", {OMBRIK_RELAY, "--listen", std::string(kInternet) + ":0", "--certificate",
                          (ca / "relay.pem").string(), "--key", (ca / "relay.key").string(),
                          "--stun", std::string(kInternet) + ":3478"}));
    auto line = relay_->wait_prefix("relay listening on ");
    ASSERT_TRUE(line.has_value());
    auto url = line->substr(std::string("relay listening on ").size());
    ASSERT_TRUE(url.starts_with(std::string("https://") + kInternet + ":")) << url;
    while (url.ends_with('/'))
      url.pop_back();
    instance_ = url.substr(std::string("https://").size());
    ASSERT_TRUE(relay_->wait_prefix("stun listening on ").has_value());
  }

  // The directory stand-in on the internet's loopback, behind its HTTPS front on the
  // internet's address.
  void start_directory() {
    engine::testing::write_file(dir_ / "credential", "s3cret\n");
    directory_ = std::make_unique<Process>(lab_->in(
        "inet", {OMBRIK_FAMILY_DIRECTORY, "--state", (dir_ / "directory.db").string(), "--listen",
                 "127.0.0.1:0", "--credential-file", (dir_ / "credential").string()}));
    auto line = directory_->wait_prefix("family directory listening on http://127.0.0.1:");
    ASSERT_TRUE(line.has_value());
    const auto port = static_cast<std::uint16_t>(std::stoul(line->substr(line->rfind(':') + 1)));
    front_ = std::make_unique<TlsFront>(lab_->ns("inet"), kInternet, port,
                                        dir_ / "ca" / "relay.pem", dir_ / "ca" / "relay.key");
    ASSERT_NE(front_->port(), 0);
    directory_url_ = std::string("https://") + kInternet + ":" + std::to_string(front_->port());
  }

  // Starts the program of `name` inside `network`, and sets its instance as its user does.
  Computer& start(const std::string& name, const std::string& network) {
    auto& c = computers_[name];
    c.name = name;
    c.network = network;
    c.root = dir_ / name;
    fs::create_directories(c.data());
    std::vector<std::string> args{"netns", "exec", lab_->ns(network), OMBRIK_DRIVER};
    auto fast = fast_family_args();
    args.insert(args.end(), fast.begin(), fast.end());
    c.driver = std::make_unique<Driver>(
        DriverOptions{.program = "/usr/sbin/ip",
                      .home = c.data(),
                      .args = std::move(args),
                      // The program's own default level: its endpoint's path changes show at it.
                      .env = family_env(c.root, directory_url_, "info"),
                      .stderr_file = c.log()});
    EXPECT_TRUE(c.driver->wait_event("ready").has_value()) << read_text(c.log());
    EXPECT_TRUE(eventually([&] { return !c.node().empty(); }));
    auto set = c.call("set_instance", {{"address", instance_}});
    EXPECT_TRUE(set.ok) << name << ": " << set.error;
    EXPECT_EQ(set.value, "https://" + instance_);
    return c;
  }

  std::string logs() {
    std::string out;
    for (auto& [name, c] : computers_)
      out += "--- " + name + "\n" + read_text(c.log());
    return out;
  }

  // `c`'s registry names the share `id` among those of the member `node`.
  static bool listed_by_directory(Computer& c, const std::string& node, const std::string& id) {
    auto registry = engine::load_registry(c.data());
    if (!registry)
      return false;
    const auto* member = engine::find_member(*registry, node);
    return member != nullptr &&
           std::find(member->shares.begin(), member->shares.end(), id) != member->shares.end();
  }

  engine::testing::TempDir dir_;
  std::unique_ptr<p2p::testing::NatLab> lab_;
  std::vector<std::unique_ptr<RemovedAtEnd>> trust_;
  std::unique_ptr<Process> relay_, directory_;
  std::unique_ptr<TlsFront> front_;
  std::string instance_, directory_url_;
  std::map<std::string, Computer> computers_;
};

TEST_P(FamilyNat, AFamilyDownloadArrivesWholeOverTheWayTheNatsAllow) {
  const auto& c = GetParam();
  auto& anna = start("Anna", "homeA");
  auto& bob = start("Bob", "homeB");
  // The instance setting gave each endpoint its relay and its STUN server.
  for (auto* who : {&anna, &bob}) {
    auto registry = engine::load_registry(who->data());
    ASSERT_TRUE(registry.has_value());
    EXPECT_EQ(registry->relays, std::vector<std::string>{"https://" + instance_});
    EXPECT_EQ(registry->stun, std::vector<std::string>{std::string("stun:") + kInternet + ":3478"});
  }

  const std::string big = pattern_bytes(24 * 1024 * 1024 + 5, 1);
  const std::string deep = pattern_bytes(8 * 1024 * 1024 - 3, 2);
  engine::testing::write_file(anna.root / "docs" / "film.bin", big);
  engine::testing::write_file(anna.root / "docs" / "sub" / "deep.bin", deep);
  const std::uint64_t payload = big.size() + deep.size();

  // Anna makes the group and invites Bob, who joins with the link.
  auto created = anna.call("family_create", {{"name", "Home"}, {"me", "Anna"}});
  ASSERT_TRUE(created.ok) << created.error;
  auto groups = anna.snapshot()["family"]["groups"];
  ASSERT_EQ(groups.size(), 1u);
  const std::string code = groups[0]["code"].get<std::string>();
  auto invited = anna.call("family_invite", {{"family", code}, {"name", "Bob"}});
  ASSERT_TRUE(invited.ok) << invited.error;
  auto joined = bob.call("family_join", {{"input", invited.value["link"]}});
  ASSERT_TRUE(joined.ok) << joined.error;
  for (auto* who : {&anna, &bob})
    ASSERT_TRUE(eventually([&] { return who->group(code)["members"].size() == 2; }))
        << who->name << ": " << who->group(code).dump() << "\n"
        << logs();

  // Anna shares the folder with the group; Bob gets its listing.
  auto added =
      anna.call("family_add_share", {{"path", (anna.root / "docs").string()}, {"family", code}});
  ASSERT_TRUE(added.ok) << added.error;
  const auto anna_node = anna.node();
  std::string share;
  ASSERT_TRUE(eventually(
      [&] {
        const auto members = bob.group(code)["members"];
        for (const auto& m : members)
          if (m["node"] == anna_node && !m["shares"].empty())
            share = m["shares"][0]["id"].get<std::string>();
        return !share.empty() && listed_by_directory(bob, anna_node, share);
      },
      std::chrono::seconds(40)))
      << logs();

  const auto [udp_before, tcp_before] = lab_->counted();
  auto queued = bob.call("family_download", {{"node", anna_node}, {"share", share}, {"path", ""}});
  ASSERT_TRUE(queued.ok) << queued.error;
  ASSERT_EQ(queued.value, 2);
  ASSERT_TRUE(eventually(
      [&] {
        auto list = bob.downloads_list();
        return list.size() == 2 && list[0]["state"] == "done" && list[1]["state"] == "done";
      },
      std::chrono::seconds(50)))
      << bob.downloads_list().dump() << "\n"
      << logs();
  const auto [udp_after, tcp_after] = lab_->counted();
  const fs::path folder = bob.downloads() / "Anna" / "docs";
  EXPECT_TRUE(read_text(folder / "film.bin") == big);
  EXPECT_TRUE(read_text(folder / "sub" / "deep.bin") == deep);

  // What Bob's NAT forwarded while the folder came: over UDP the direct path between the NATs,
  // over TCP the relay (and the directory's few requests).
  const auto udp = udp_after - udp_before, tcp = tcp_after - tcp_before;
  RecordProperty("udp_bytes", std::to_string(udp));
  RecordProperty("tcp_bytes", std::to_string(tcp));
  const auto bob_log = read_text(bob.log());
  const bool moved = bob_log.find("off the relay") != std::string::npos;
  if (c.direct) {
    EXPECT_GE(udp, payload) << "udp " << udp << " tcp " << tcp;
    EXPECT_LT(tcp, payload / 10) << "udp " << udp << " tcp " << tcp;
    EXPECT_TRUE(moved) << bob_log;
  } else {
    EXPECT_GE(tcp, payload) << "udp " << udp << " tcp " << tcp;
    EXPECT_LT(udp, payload / 100) << "udp " << udp << " tcp " << tcp;
    EXPECT_FALSE(moved) << bob_log;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Nats, FamilyNat,
    ::testing::Values(
        Case{"EndpointIndependent", Nat::kEndpointIndependent, Nat::kEndpointIndependent, true},
        Case{"SymmetricAtTheOwner", Nat::kSymmetric, Nat::kEndpointIndependent, false},
        Case{"SymmetricAtTheDownloader", Nat::kEndpointIndependent, Nat::kSymmetric, false},
        Case{"PlainMasquerade", Nat::kPlainMasquerade, Nat::kPlainMasquerade, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ombrik::desktop::testing
