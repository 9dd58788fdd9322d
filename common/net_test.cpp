#include "common/net.hpp"

#include <gtest/gtest.h>

#include <variant>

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

TEST(SplitEndpoint, BracketsElseTheFirstColon) {
  struct Case {
    const char* text;
    const char* host;
    std::optional<std::string_view> port;
  };
  const Case cases[] = {
      {"vpn.example.com:443", "vpn.example.com", "443"},
      {"nohost", "nohost", std::nullopt},
      {"vpn.example:", "vpn.example", ""},
      {"a:b:c", "a", "b:c"},
      // What the program writes itself: an IPv6 address without brackets.
      {"2001:db8::1:443", "2001", "db8::1:443"},
      {"[2001:db8::1]:443", "2001:db8::1", "443"},
      {"[2001:db8::1]", "2001:db8::1", std::nullopt},
      {"[2001:db8::1]:", "2001:db8::1", ""},
      {"[2001:db8::1]:443:1", "2001:db8::1", "443:1"},
      // Not the bracketed form: cut at the first ':' as any other text.
      {"[::1:443", "[", ":1:443"},
      {"[::1]443", "[", ":1]443"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_endpoint(c.text).host, c.host) << c.text;
    EXPECT_EQ(host_part(c.text), c.host) << c.text;
    EXPECT_EQ(split_endpoint(c.text).port, c.port) << c.text;
  }
}

TEST(ParseEndpoint, HostAndPortOrWhatIsWrong) {
  struct Case {
    const char* text;
    std::variant<Endpoint, const char*> expected;  // the endpoint, or the error
  };
  const Case cases[] = {
      {"host:443", Endpoint{"host", 443}},
      {"192.0.2.1:1", Endpoint{"192.0.2.1", 1}},
      {"[2001:db8::1]:65535", Endpoint{"2001:db8::1", 65535}},
      {"vpn.example.com:443", Endpoint{"vpn.example.com", 443}},
      {"[::1]:8443", Endpoint{"::1", 8443}},
      {"host:0443", Endpoint{"host", 443}},
      {"", "empty text"},
      {"host", "no port"},
      {"host:", "no port"},
      {":443", "no host"},
      {"host:0", "port \"0\" is not a number from 1 to 65535"},
      {"host:65536", "port \"65536\" is not a number from 1 to 65535"},
      {"host:abc", "port \"abc\" is not a number from 1 to 65535"},
      {"host:+443", "port \"+443\" is not a number from 1 to 65535"},
      {"host: 443", "port \" 443\" is not a number from 1 to 65535"},
      {"host:000443", "port \"000443\" is not a number from 1 to 65535"},
      {"[2001:db8::1]", "no port"},
      {"[2001:db8::1]:", "no port"},
      {"[2001:db8::1]:0", "port \"0\" is not a number from 1 to 65535"},
      {"2001:db8::1", "more than one ':' (an IPv6 address goes in brackets)"},
      {"2001:db8::1:443", "more than one ':' (an IPv6 address goes in brackets)"},
      {"host:443:1", "more than one ':' (an IPv6 address goes in brackets)"},
      {"[::1:443", "no ']:' after the IPv6 address"},
      {"[::1]443", "no ']:' after the IPv6 address"},
      {"[192.0.2.1]:443", "\"192.0.2.1\" is not an IPv6 address"},
      {"[vpn.example.com]:443", "\"vpn.example.com\" is not an IPv6 address"},
      {"[fe80::1%eth0]:443", "\"fe80::1%eth0\" is not an IPv6 address"},
      {"[]:443", "\"\" is not an IPv6 address"},
  };
  for (const auto& c : cases) {
    auto got = parse_endpoint(c.text);
    if (const auto* endpoint = std::get_if<Endpoint>(&c.expected)) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().full();
      EXPECT_EQ(*got, *endpoint) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().chain(), std::vector<std::string>{std::get<const char*>(c.expected)}) << c.text;
    }
  }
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
