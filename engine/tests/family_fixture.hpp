// Two computers of one family group as two processes on 127.0.0.1: the serving host is the
// family_host program with its own data folder, and the test process is the member, using the
// guest-side calls. The host's registry lists both node ids in the group "G1"; a third node, the
// probe, sits alone in its own group and tells the test when the host has read a registry change.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/guest.hpp"
#include "engine/host.hpp"
#include "engine/registry_file.hpp"
#include "engine/tests/child_process.hpp"
#include "engine/tests/runtime.hpp"
#include "engine/tests/temp_dir.hpp"
#include "platform/p2p/endpoint.hpp"

namespace ombrik::engine::testing {

inline constexpr std::string_view kMarkerPrefix = "marker-";

// The relay program as a child process, and the URL it serves.
struct RelayProcess {
  std::unique_ptr<Child> process;
  std::string url;

  static RelayProcess start(const std::filesystem::path& log) {
    RelayProcess relay;
    relay.process = std::make_unique<Child>(
        std::vector<std::string>{RELAY_PROGRAM, "--listen", "127.0.0.1:0"}, log);
    auto banner = relay.process->line().value_or("");
    auto at = banner.find("http://");
    EXPECT_NE(at, std::string::npos) << banner;
    if (at != std::string::npos)
      relay.url = banner.substr(at);
    return relay;
  }
};

inline p2p::EndpointPtr bind_member(const std::string& relay = {}) {
  p2p::EndpointOptions options;
  options.bind_address = {boost::asio::ip::make_address_v4("127.0.0.1"), 0};
  if (!relay.empty())
    options.relays.push_back(*p2p::RelayUrl::parse(relay));
  auto endpoint = p2p::bind_endpoint(runtime().executor(), p2p::SecretKey::generate(), options);
  EXPECT_TRUE(endpoint.has_value()) << endpoint.error().text();
  if (!relay.empty()) {
    EXPECT_TRUE(run((*endpoint)->online()).has_value());
  }
  return *endpoint;
}

inline Member member(std::string name, std::string node) {
  return Member{std::move(name), std::move(node), {}, {}, 0, false};
}

class FamilyFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    host_data_ = dir_ / "host";
    ASSERT_TRUE(ensure_data_dir(host_data_).has_value());
    auto key = load_host_key(host_data_);
    ASSERT_TRUE(key.has_value());
    host_node_ = key->node_id_text();
    photos_ = dir_ / "Photos";
    write_file(photos_ / "a.txt", "alpha");
    write_file(photos_ / "sub" / "b.bin", "bravo");
    write_file(photos_ / ".hidden" / "x.txt", "hidden");
    write_file(photos_ / ".dot", "hidden");
    probe_ = bind_member();
    probe_node_ = probe_->node_id().to_string();
    member_ = new_member();
    member_node_ = member_->node_id().to_string();
    ASSERT_TRUE(save_registry(host_data_, base_registry()).has_value());
  }

  void TearDown() override {
    for (auto& e : endpoints_)
      e->close();
    if (probe_)
      probe_->close();
  }

  // The registry every test starts from: "photos" offered to every group, the host and the
  // member "Tester" in "G1", the probe alone in "PROBE".
  Registry base_registry() {
    Registry r = default_registry();
    r.shares = {Share{"photos", "Photos", photos_, 1, true, {}}};
    r.families = {
        Family{"Home", "G1", false, {member("Host", host_node_), member("Tester", member_node_)}},
        Family{"Probe", "PROBE", false, {member("Probe", probe_node_)}}};
    return r;
  }

  // A member endpoint of the test process; closed at the end of the test.
  p2p::EndpointPtr new_member(const std::string& relay = {}) {
    endpoints_.push_back(bind_member(relay));
    return endpoints_.back();
  }

  // Starts the host program with `args` and waits until it serves.
  void start_host(std::vector<std::string> args = {}) {
    std::vector<std::string> argv{FAMILY_HOST, host_data_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    host_ = std::make_unique<Child>(argv, host_log_path(),
                                    std::map<std::string, std::string>{{"OMBRIK_LOG", "info"}});
    std::istringstream ready(host_->line().value_or(""));
    std::string word, id;
    unsigned short port = 0;
    ready >> word >> id >> port;
    ASSERT_EQ(word, "ready");
    ASSERT_EQ(id, host_node_);
    host_addr_ = p2p::NodeAddr{*p2p::NodeId::parse(host_node_), std::nullopt, {}};
    host_addr_.direct_addresses.push_back({boost::asio::ip::make_address("127.0.0.1"), port});
    probe_connection_.reset();
  }

  // A family connection from `from` to the host, directly.
  p2p::ConnectionPtr connect(const p2p::EndpointPtr& from) {
    auto connection = run(guest_connect(from, host_addr_, std::string(kFamilyAlpn)));
    EXPECT_TRUE(connection.has_value()) << connection.error().text();
    return connection ? *connection : nullptr;
  }

  // Changes the host's registry file and waits until the host serves the change: every change
  // also renames the marker share, which the probe sees once the host reloaded the file.
  void change_registry(const std::function<void(Registry&)>& change) {
    const std::string marker = std::string(kMarkerPrefix) + std::to_string(++marker_count_);
    ASSERT_TRUE(update_registry(host_data_, [&](Registry& r) -> Result<> {
                  change(r);
                  std::erase_if(r.shares,
                                [](const Share& s) { return s.id.starts_with(kMarkerPrefix); });
                  r.shares.push_back(Share{marker, "marker", photos_, 1, true, {}});
                  return {};
                }).has_value());
    wait_for_share(marker);
  }

  // Polls the probe's share list until it holds `id`.
  void wait_for_share(const std::string& id) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      if (!probe_connection_ || probe_connection_->is_closed())
        probe_connection_ = connect(probe_);
      auto shares = run(guest_list_shares(probe_connection_));
      if (shares && std::any_of(shares->begin(), shares->end(),
                                [&](const proto::ShareInfo& s) { return s.id == id; }))
        return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "the host never served the registry with " << id;
  }

  // The ids of the shares listed to `connection`, markers left out, or the request's error.
  Result<std::set<std::string>> share_ids(const p2p::ConnectionPtr& connection) {
    auto shares = run(guest_list_shares(connection));
    if (!shares)
      return std::unexpected(shares.error());
    std::set<std::string> ids;
    for (const auto& s : *shares) {
      if (!s.id.starts_with(kMarkerPrefix))
        ids.insert(s.id);
    }
    return ids;
  }

  // The error text of `request`, or "" when it was answered otherwise.
  std::string error_of(const p2p::ConnectionPtr& connection, proto::Request request) {
    auto answer = run(guest_request(connection, std::move(request)));
    return answer ? std::string() : answer.error().text();
  }

  // Lines of the host's standard output within `limit`, until one starts with `prefix`.
  std::vector<std::string> lines_until(std::string_view prefix,
                                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::vector<std::string> seen;
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto line = host_->line(std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now()));
      if (!line)
        break;
      seen.push_back(*line);
      if (line->starts_with(prefix))
        break;
    }
    return seen;
  }

  std::filesystem::path host_log_path() const { return dir_ / "host.log"; }
  std::string host_log() const { return read_file(host_log_path()); }

  TempDir dir_;
  std::filesystem::path host_data_, photos_;
  std::string host_node_, probe_node_, member_node_;
  p2p::EndpointPtr member_;
  std::unique_ptr<Child> host_;
  p2p::NodeAddr host_addr_;
  p2p::EndpointPtr probe_;
  p2p::ConnectionPtr probe_connection_;
  std::vector<p2p::EndpointPtr> endpoints_;
  int marker_count_ = 0;
};

}  // namespace ombrik::engine::testing
