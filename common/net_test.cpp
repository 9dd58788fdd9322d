/*
 * Tests the address texts, endpoint parsing and name lookup declared in common/net.hpp. Strict IP
 * parsing is checked against its canonical text, and parse_endpoint against the exact error it
 * gives for each kind of bad input. The written form of an endpoint must read back through both
 * parse_endpoint and parse_socket_address, and lookup runs on a live runtime. Each table test
 * loops over its cases and streams the case text into every expectation, so a failure names the
 * input that caused it.
 */
#include "common/net.hpp"

#include <gtest/gtest.h>

#include <variant>

#include "common/block_on.hpp"

namespace vantrel::net {
namespace {

// A null canonical means parse_ip must refuse the text. Otherwise address_text must give exactly
// the canonical form: "2001:db8:0:0:1:0:0:1" has two equally long zero runs, and only the first is
// compressed, giving "2001:db8::1:0:0:1".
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
    // ASSERT ends the test at once on failure, so *ip below is never read from an empty optional.
    ASSERT_TRUE(ip) << c.text;
    EXPECT_EQ(address_text(*ip), c.canonical) << c.text;
  }
}

// Dereferences parse_ip's result unchecked, so it is only called with literal addresses that
// parse.
Endpoint at(const char* ip, std::uint16_t port) { return Endpoint{*parse_ip(ip), port}; }

TEST(ParseEndpoint, HostAndPortOrWhatIsWrong) {
  struct Case {
    const char* text;
    // Holding an Endpoint means the text must parse to that value; holding a const char* means
    // that message must be the whole error chain.
    std::variant<Endpoint, const char*> expected;  // the endpoint, or the error
  };
  // "host:0443" must parse to port 443 while "host:000443" is refused, so these cases pin where
  // leading zeros stop being accepted.
  const Case cases[] = {
      {"host:443", Endpoint{"host", 443}},
      {"192.0.2.1:1", at("192.0.2.1", 1)},
      {"[2001:db8::1]:65535", at("2001:db8::1", 65535)},
      {"[2001:DB8:0:0:0:0:0:1]:443", at("2001:db8::1", 443)},
      {"vpn.example.com:443", Endpoint{"vpn.example.com", 443}},
      {"Vpn-1.example.com.:443", Endpoint{"Vpn-1.example.com.", 443}},
      {"[::1]:8443", at("::1", 8443)},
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
      {"2001:db8:9:1:2:3:4:5:10443", "more than one ':' (an IPv6 address goes in brackets)"},
      {"host:443:1", "more than one ':' (an IPv6 address goes in brackets)"},
      {"[::1:443", "no ']:' after the IPv6 address"},
      {"[::1]443", "no ']:' after the IPv6 address"},
      {"[192.0.2.1]:443", "\"192.0.2.1\" is not an IPv6 address"},
      {"[vpn.example.com]:443", "\"vpn.example.com\" is not an IPv6 address"},
      {"[fe80::1%eth0]:443", "\"fe80::1%eth0\" is not an IPv6 address"},
      {"[]:443", "\"\" is not an IPv6 address"},
      // What the resolver would take for something else, or for nothing.
      {" 192.0.2.1:443", "host \" 192.0.2.1\" is neither an IP address nor a host name"},
      {"192.0.2.1 junk:443", "host \"192.0.2.1 junk\" is neither an IP address nor a host name"},
      {"a b:443", "host \"a b\" is neither an IP address nor a host name"},
      {"2001:443", "host \"2001\" is neither an IP address nor a host name"},
      {"010.0.0.1:443", "host \"010.0.0.1\" is neither an IP address nor a host name"},
      {"1.2.3.256:443", "host \"1.2.3.256\" is neither an IP address nor a host name"},
      {"a..b:443", "host \"a..b\" is neither an IP address nor a host name"},
      {"vpn.exämple:443", "host \"vpn.exämple\" is neither an IP address nor a host name"},
  };
  for (const auto& c : cases) {
    auto got = parse_endpoint(c.text);
    if (const auto* endpoint = std::get_if<Endpoint>(&c.expected)) {
      // The text after << is built only when the assertion fails, so got.error() is read only when
      // got holds an error.
      ASSERT_TRUE(got) << c.text << ": " << got.error().full();
      EXPECT_EQ(*got, *endpoint) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      // Comparing the chain as a one-element vector also checks that no context was wrapped around
      // the message.
      EXPECT_EQ(got.error().chain(), std::vector<std::string>{std::get<const char*>(c.expected)}) << c.text;
    }
  }
}

// Every endpoint the program writes (log, pre-resolved entry, fallback)
// reads back as the same address and port.
TEST(EndpointText, RoundTripsAddressAndPort) {
  struct Case {
    const char* address;
    const char* written;  // with port 443
  };
  const Case cases[] = {
      {"192.0.2.1", "192.0.2.1:443"},
      {"0.0.0.0", "0.0.0.0:443"},
      {"255.255.255.255", "255.255.255.255:443"},
      {"::1", "[::1]:443"},
      {"2001:db8::7", "[2001:db8::7]:443"},
      {"2001:db8:9:1:2:3:4:5", "[2001:db8:9:1:2:3:4:5]:443"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:443"},
      {"::ffff:192.0.2.1", "[::ffff:192.0.2.1]:443"},
  };
  // Checks the table's written form at port 443, then that each port round-trips to an equal
  // Endpoint and to the same socket address.
  for (const auto& c : cases) {
    EXPECT_EQ(endpoint_text(at(c.address, 443)), c.written);
    // 1 and 65535 are the edges of the range parse_endpoint accepts; port 0 is left out because
    // parse_endpoint refuses it.
    for (const std::uint16_t port : {1, 9, 443, 10443, 65535}) {
      SCOPED_TRACE(fmt::format("{} port {}", c.address, port));
      const Endpoint endpoint = at(c.address, port);
      const std::string text = endpoint_text(endpoint);
      auto back = parse_endpoint(text);
      ASSERT_TRUE(back) << text << ": " << back.error().full();
      EXPECT_EQ(*back, endpoint) << text;
      // address() is non-null here because at() always builds an address endpoint.
      EXPECT_EQ(parse_socket_address(text), SocketAddress(*endpoint.address(), port));
    }
  }
  // A name endpoint is written with no brackets and reads back as a name, not an address.
  EXPECT_EQ(endpoint_text(Endpoint{"vpn.example.com", 10443}), "vpn.example.com:10443");
  EXPECT_EQ(parse_endpoint("vpn.example.com:10443"), (Endpoint{"vpn.example.com", 10443}));
}

// Only literal addresses with a port are taken: a host name, a missing port, a port over 65535 or
// an unbracketed IPv6 text is refused.
TEST(SocketAddressText, LiteralForms) {
  EXPECT_EQ(parse_socket_address("203.0.113.7:443"), SocketAddress(*parse_ip("203.0.113.7"), 443));
  EXPECT_EQ(parse_socket_address("[2001:db8::1]:8443"), SocketAddress(*parse_ip("2001:db8::1"), 8443));
  EXPECT_FALSE(parse_socket_address("203.0.113.7"));
  EXPECT_FALSE(parse_socket_address("example.com:443"));
  EXPECT_FALSE(parse_socket_address("1.2.3.4:65536"));
  EXPECT_FALSE(parse_socket_address("2001:db8::1:443"));
}

TEST(LookupHost, NamesAndErrors) {
  // lookup_host works on the runtime's blocking pool, so a Runtime must live for the whole test.
  Runtime rt(2);
  auto local = block_on(lookup_host("localhost", 80));
  ASSERT_TRUE(local) << local.error().full();
  ASSERT_FALSE(local->empty());
  EXPECT_TRUE(local->front().address().is_loopback());
  EXPECT_EQ(local->front().port(), 80);

  // rfind with position 0 is a starts-with check. The .invalid top-level domain is reserved and
  // never resolves, so this lookup has to fail.
  EXPECT_EQ(
      block_on(lookup_host("host.invalid", 1)).error().message().rfind("failed to lookup address information: ", 0),
      0u);
}

}  // namespace
}  // namespace vantrel::net
