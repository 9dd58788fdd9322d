#include "common/net.hpp"

#include <gtest/gtest.h>

#include "common/block_on.hpp"

namespace vantrel::net {
namespace {

TEST(IpText, StrictParsing) {
  struct Case {
    const char* text;
    const char* canonical;  // nullptr: rejected
  };
  const Case cases[] = {
      {"10.8.0.1", "10.8.0.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"01.2.3.4", nullptr},
      {"1.2.3.256", nullptr},
      {"1.2.3", nullptr},
      {"1.2.3.4.5", nullptr},
      {"1.2.3.4 ", nullptr},
      {" 1.2.3.4", nullptr},
      {"+1.2.3.4", nullptr},
      {"1.2.3.0004", nullptr},
      {"", nullptr},
      {"fd00::1", "fd00::1"},
      {"FD00:0:0:0:0:0:0:1", "fd00::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"::", "::"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"[fd00::1]", nullptr},
      {"fe80::1%eth0", nullptr},
      {"localhost", nullptr},
  };
  for (const auto& c : cases) {
    auto ip = parse_ip(c.text);
    if (!c.canonical) {
      EXPECT_FALSE(ip) << c.text;
      continue;
    }
    ASSERT_TRUE(ip) << c.text;
    EXPECT_EQ(address_text(*ip), c.canonical) << c.text;
  }
}

TEST(SocketAddressText, LiteralForms) {
  EXPECT_EQ(parse_socket_address("203.0.113.7:443"), SocketAddress(*parse_ip("203.0.113.7"), 443));
  EXPECT_EQ(parse_socket_address("[2001:db8::1]:8443"), SocketAddress(*parse_ip("2001:db8::1"), 8443));
  EXPECT_FALSE(parse_socket_address("203.0.113.7"));
  EXPECT_FALSE(parse_socket_address("example.com:443"));
  EXPECT_FALSE(parse_socket_address("1.2.3.4:65536"));
  EXPECT_FALSE(parse_socket_address("2001:db8::1:443"));
}

TEST(HostPart, BeforeFirstColon) {
  EXPECT_EQ(host_part("vpn.example.com:443"), "vpn.example.com");
  EXPECT_EQ(host_part("[2001:db8::1]:443"), "[2001");
  EXPECT_EQ(host_part("nohost"), "nohost");
}

TEST(LookupHost, LiteralsNamesAndErrors) {
  Runtime rt(2);
  auto lit = block_on(lookup_host("[::1]:5"));
  ASSERT_TRUE(lit);
  EXPECT_EQ(lit->at(0), SocketAddress(*parse_ip("::1"), 5));

  auto local = block_on(lookup_host("localhost:80"));
  ASSERT_TRUE(local) << local.error().full();
  ASSERT_FALSE(local->empty());
  EXPECT_TRUE(local->front().address().is_loopback());
  EXPECT_EQ(local->front().port(), 80);

  EXPECT_EQ(block_on(lookup_host("localhost")).error().message(), "invalid socket address");
  EXPECT_EQ(block_on(lookup_host("localhost:http")).error().message(), "invalid port value");
  EXPECT_EQ(
      block_on(lookup_host("host.invalid:1")).error().message().rfind("failed to lookup address information: ", 0), 0u);
}

}  // namespace
}  // namespace vantrel::net
