/*
 * Table-driven checks of the helpers that turn ICE server URLs into the address form the stack
 * takes, and of the printed names of connection states. The first test covers one URL at a time,
 * and the second covers the choice among several servers, whose result has the same form. An empty
 * optional stands for a refused URL or for no usable server. No connection is created, so no
 * runtime is needed.
 */
#include <gtest/gtest.h>

#include "platform/webrtc/peer_connection.hpp"

namespace ombrik::webrtc {
namespace {

TEST(StunServerAddress, TakesStunUrlsOnly) {
  struct Case {
    const char* url;
    std::optional<std::string> stack;
  };
  const Case cases[] = {
      {"stun:stun.example.org:19302", "stun://stun.example.org:19302"},
      {"STUN:host-1.example:3478", "stun://host-1.example:3478"},
      {"stun:10.99.0.77", "stun://10.99.0.77:3478"},
      {"stun:[2001:db8::1]:5349", "stun://[2001:db8::1]:5349"},
      {"stun:[::1]", "stun://[::1]:3478"},
      {"stun:host:65535", "stun://host:65535"},
      {"stuns:host:5349", std::nullopt},
      {"turn:host:3478", std::nullopt},
      {"stun:", std::nullopt},
      {"stun::3478", std::nullopt},
      {"stun://host:3478", std::nullopt},
      {"stun:host:0", std::nullopt},
      {"stun:host:65536", std::nullopt},
      {"stun:host:", std::nullopt},
      {"stun:host:34x", std::nullopt},
      {"stun:user@host:3478", std::nullopt},
      {"stun:host:3478?transport=udp", std::nullopt},
      {"stun:2001:db8::1", std::nullopt},
      {"stun:[host]:3478", std::nullopt},
      {"stun:[::1", std::nullopt},
      {"stun:host name", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(stun_server_address(c.url), c.stack) << c.url;
}

// The first URL with an IPv4 address is taken; other schemes, IPv6 hosts and names without one
// are passed over. Only literals and "localhost" here, which need no resolver.
TEST(ChooseStunServer, TheFirstWithAnIPv4Address) {
  struct Case {
    std::vector<IceServer> servers;
    std::optional<std::string> chosen;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{IceServer{{"stun:10.99.0.77"}, {}, {}}}, "stun://10.99.0.77:3478"},
      {{IceServer{{"turn:10.0.0.1", "stun:[2001:db8::1]", "stun:10.0.0.2:19302"}, {}, {}}},
       "stun://10.0.0.2:19302"},
      {{IceServer{{"stun:[::1]:3478"}, {}, {}}, IceServer{{"stun:10.0.0.3"}, {}, {}}},
       "stun://10.0.0.3:3478"},
      {{IceServer{{"stun:localhost:3479"}, {}, {}}}, "stun://127.0.0.1:3479"},
      {{IceServer{{"bad", "stun:[::1]"}, {}, {}}}, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(choose_stun_server(c.servers), c.chosen) << ::testing::PrintToString(c.chosen);
}

// The match is exact, and "Unspecified" alone begins with a capital.
TEST(ConnectionStateName, NamesEveryState) {
  EXPECT_EQ(connection_state_name(ConnectionState::kNew), "new");
  EXPECT_EQ(connection_state_name(ConnectionState::kConnecting), "connecting");
  EXPECT_EQ(connection_state_name(ConnectionState::kConnected), "connected");
  EXPECT_EQ(connection_state_name(ConnectionState::kDisconnected), "disconnected");
  EXPECT_EQ(connection_state_name(ConnectionState::kFailed), "failed");
  EXPECT_EQ(connection_state_name(ConnectionState::kClosed), "closed");
  EXPECT_EQ(connection_state_name(ConnectionState::kUnspecified), "Unspecified");
}

}  // namespace
}  // namespace ombrik::webrtc
