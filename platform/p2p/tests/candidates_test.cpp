// The candidate message of direct paths and the choice of the peer's candidates worth a probe:
// what a hostile peer names gets no probe, and a malformed message is taken as nothing.
#include "platform/p2p/detail/candidates.hpp"

#include <gtest/gtest.h>

namespace ombrik::p2p::detail {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::udp;

udp::endpoint at(const char* address, unsigned short port) {
  return {make_address(address), port};
}

TEST(Candidates, MessagesReadBackAndMalformedOnesAreRefusedWhole) {
  std::vector<udp::endpoint> list = {at("192.168.1.2", 4000), at("2001:db8::7", 65535),
                                     at("203.0.113.9", 1)};
  auto message = write_candidates(list);
  EXPECT_EQ(read_candidates(message), list);

  // Thousands named: eight are written, and eight are read from a longer list.
  std::vector<udp::endpoint> many;
  for (unsigned short i = 1; i <= 2000; ++i)
    many.push_back(at("198.51.100.1", i));
  auto written = read_candidates(write_candidates(many));
  ASSERT_TRUE(written);
  EXPECT_EQ(written->size(), kMaxPeerCandidates);
  std::vector<std::uint8_t> long_list = {20};
  for (int i = 0; i < 20; ++i)
    for (std::uint8_t b : {4, 10, 0, 0, 1, 0x0f, 0xa0})
      long_list.push_back(b);
  auto read = read_candidates(long_list);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size(), kMaxPeerCandidates);

  std::vector<std::uint8_t> cut(message.begin(), message.end() - 1);
  auto extra = message;
  extra.push_back(0);
  auto family = message;
  family[1] = 5;
  auto counted = message;
  counted[0] = 4;
  for (const auto& bad : {std::vector<std::uint8_t>{}, cut, extra, family, counted})
    EXPECT_FALSE(read_candidates(bad));
}

TEST(Candidates, OnlyUnicastAddressesOfOthersGetProbes) {
  auto bound = at("0.0.0.0", 5000);
  std::vector<udp::endpoint> own = {at("192.168.1.2", 5000)};
  struct Case {
    udp::endpoint candidate;
    bool probed;
  };
  const Case cases[] = {
      {at("203.0.113.9", 40000), true},     {at("192.168.1.3", 5000), true},
      {at("192.168.1.2", 5001), true},      {at("192.168.1.2", 5000), false},  // this socket
      {at("127.0.0.1", 6000), false},    // loopback from a socket that is not
      {at("169.254.3.4", 6000), false},  // link-local
      {at("255.255.255.255", 6000), false}, {at("224.0.0.251", 5353), false},
      {at("0.0.0.0", 6000), false},         {at("203.0.113.9", 0), false},
      {at("2001:db8::1", 6000), false},  // IPv6 from an IPv4 socket
  };
  for (const auto& c : cases)
    EXPECT_EQ(probe_allowed(c.candidate, bound, own), c.probed) << c.candidate;

  auto loopback = at("127.0.0.1", 5000);
  EXPECT_TRUE(probe_allowed(at("127.0.0.1", 6000), loopback, std::vector{loopback}));
  EXPECT_FALSE(probe_allowed(at("203.0.113.9", 6000), loopback, std::vector{loopback}));
  auto dual = at("::", 5000);
  EXPECT_TRUE(probe_allowed(at("2001:db8::1", 6000), dual, own));
  EXPECT_FALSE(probe_allowed(at("fe80::1", 6000), dual, own));
  EXPECT_FALSE(probe_allowed(at("::ffff:203.0.113.9", 6000), dual, own));
}

}  // namespace
}  // namespace ombrik::p2p::detail
