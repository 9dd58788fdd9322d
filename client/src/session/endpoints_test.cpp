/*
 * Table-driven checks of the endpoint list helpers: each case copies its starting list, applies
 * one helper and compares the result with the expected list, as values and, for fallbacks, as text
 * too. Lists are built from endpoint text and addresses from IP text; the last test chains pruning
 * and appending.
 */
#include "client/src/session/endpoints.hpp"

#include <gtest/gtest.h>

#include "common/net.hpp"

namespace vantrel::client {
namespace {

std::vector<boost::asio::ip::address> ips(std::initializer_list<const char*> texts) {
  std::vector<boost::asio::ip::address> out;
  // Each text must be a valid IP literal: the parse result is dereferenced unchecked.
  for (auto t : texts) out.push_back(*net::parse_ip(t));
  return out;
}

// The entries as a user (or the program) writes them.
Endpoints list(std::initializer_list<const char*> texts) {
  Endpoints out;
  // value() throws on text that does not parse, which fails the test instead of building a shorter
  // list.
  for (auto t : texts) out.push_back(net::parse_endpoint(t).value());
  return out;
}

TEST(PruneEndpoints, Cases) {
  struct Case {
    const char* name;
    Endpoints before;
    Endpoints after;
  };
  // The third case keeps both entries: both are names, so pruning would leave nothing and the list
  // stays whole.
  const Case cases[] = {
      {"host name dropped, IPv4 kept in order", list({"203.0.113.7:8443", "vpn.example.com:8443", "198.51.100.1:8443"}),
       list({"203.0.113.7:8443", "198.51.100.1:8443"})},
      {"IPv6 address kept", list({"[2001:db8::1]:443", "vpn.example.com:443", "192.0.2.1:443"}),
       list({"[2001:db8::1]:443", "192.0.2.1:443"})},
      {"nothing would survive: host names are kept", list({"vpn.example.com:443", "vpn2.example.com:443"}),
       list({"vpn.example.com:443", "vpn2.example.com:443"})},
      {"empty stays empty", {}, {}},
  };
  for (const auto& c : cases) {
    Endpoints e = c.before;
    prune_endpoints(e);
    EXPECT_EQ(e, c.after) << c.name;
  }
}

TEST(AppendFallbacks, PortRuleAndDuplicates) {
  struct Case {
    const char* name;
    Endpoints before;
    std::vector<boost::asio::ip::address> fallbacks;
    Endpoints after;
  };
  // In the fourth case both IPv6 forms parse to one address, so nothing is appended and the listed
  // entry prints compressed.
  const Case cases[] = {
      {"port of the first entry, no duplicates", list({"203.0.113.7:8443"}), ips({"198.51.100.1", "203.0.113.7"}),
       list({"203.0.113.7:8443", "198.51.100.1:8443"})},
      {"IPv6 in brackets", list({"192.0.2.1:443"}), ips({"2001:db8::5"}), list({"192.0.2.1:443", "[2001:db8::5]:443"})},
      {"port of an IPv6 first entry", list({"[2001:db8::1]:8443"}), ips({"198.51.100.1", "2001:db8::5"}),
       list({"[2001:db8::1]:8443", "198.51.100.1:8443", "[2001:db8::5]:8443"})},
      {"an address listed in another form is listed", list({"[2001:0DB8:0:0:0:0:0:5]:443", "192.0.2.1:443"}),
       ips({"2001:db8:0::5"}), list({"[2001:db8::5]:443", "192.0.2.1:443"})},
      {"empty list uses 443", {}, ips({"198.51.100.1"}), list({"198.51.100.1:443"})},
      {"duplicates within one announcement", list({"192.0.2.1:1"}), ips({"10.0.0.1", "10.0.0.1"}),
       list({"192.0.2.1:1", "10.0.0.1:1"})},
      {"same announcement twice appends nothing", list({"192.0.2.1:1", "10.0.0.1:1"}), ips({"10.0.0.1"}),
       list({"192.0.2.1:1", "10.0.0.1:1"})},
  };
  for (const auto& c : cases) {
    Endpoints e = c.before;
    append_fallbacks(e, c.fallbacks);
    // The text comparison shows how entries print, IPv6 brackets included, next to value equality.
    EXPECT_EQ(endpoints_text(e), endpoints_text(c.after)) << c.name;
    EXPECT_EQ(e, c.after) << c.name;
  }
}

TEST(AppendFallbacks, NewEntriesStopAtTheRoom) {
  struct Case {
    const char* name;
    Endpoints before;
    std::vector<boost::asio::ip::address> fallbacks;
    std::size_t room;
    Endpoints after;
    std::size_t appended, refused;
  };
  const Case cases[] = {
      {"the first ones in order", list({"192.0.2.1:1"}), ips({"10.0.0.1", "10.0.0.2", "10.0.0.3"}), 2,
       list({"192.0.2.1:1", "10.0.0.1:1", "10.0.0.2:1"}), 2, 1},
      {"listed entries take no room", list({"192.0.2.1:1", "10.0.0.1:1"}), ips({"10.0.0.1", "10.0.0.2", "10.0.0.3"}), 1,
       list({"192.0.2.1:1", "10.0.0.1:1", "10.0.0.2:1"}), 1, 1},
      {"no room", list({"192.0.2.1:1"}), ips({"192.0.2.1", "10.0.0.2"}), 0, list({"192.0.2.1:1"}), 0, 1},
  };
  for (const auto& c : cases) {
    Endpoints e = c.before;
    const AppendedFallbacks r = append_fallbacks(e, c.fallbacks, c.room);
    EXPECT_EQ(e, c.after) << c.name;
    EXPECT_EQ(r.appended, c.appended) << c.name;
    EXPECT_EQ(r.refused, c.refused) << c.name;
  }
}

TEST(EndpointLifecycle, HostNameThenPruneThenFallbacks) {
  Endpoints e = list({"vpn.example.com:8443", "203.0.113.7:8443"});
  prune_endpoints(e);
  append_fallbacks(e, ips({"198.51.100.1", "203.0.113.7"}));
  EXPECT_EQ(endpoints_text(e), "203.0.113.7:8443, 198.51.100.1:8443");
  // An empty list prints as "(none)", not as an empty string.
  EXPECT_EQ(endpoints_text({}), "(none)");
}

}  // namespace
}  // namespace vantrel::client
