/*
 * Table test of parse_server_name. Each row gives the input, the kind expected (nullopt for
 * rejection) and the text expected back. That text is the stored DNS name or the address as
 * net::address_text prints it.
 */
#include "client/src/connection/server_name.hpp"

#include <gtest/gtest.h>

namespace vantrel::client {
namespace {

TEST(ServerName, DnsNamesIpAddressesAndNeither) {
  // A label of exactly 63 characters is accepted; the row with one more 'a' must be rejected.
  const std::string label63(63, 'a');
  std::string long_name;
  while (long_name.size() < 250) long_name += "abcdefghi.";
  // The loop appends ten-character chunks until the size reaches 250, so "com" brings it to
  // exactly 253; the row adding "x" tests 254.
  long_name += "com";  // 253 characters
  struct Row {
    std::string text;
    std::optional<ServerName::Kind> kind;  // nullopt: invalid
    std::string shown;                     // the DNS name used, or the address text
  };
  const std::vector<Row> rows = {
      {"vpn.example.com", ServerName::Kind::Dns, "vpn.example.com"},
      {"localhost", ServerName::Kind::Dns, "localhost"},
      {"VPN-1.Example.com", ServerName::Kind::Dns, "VPN-1.Example.com"},
      {"vpn.example.com.", ServerName::Kind::Dns, "vpn.example.com"},
      {"_srv.example", ServerName::Kind::Dns, "_srv.example"},
      {"1.2.3.example", ServerName::Kind::Dns, "1.2.3.example"},
      {label63 + ".com", ServerName::Kind::Dns, label63 + ".com"},
      {long_name.substr(0, 253), ServerName::Kind::Dns, long_name.substr(0, 253)},
      {"198.51.100.4", ServerName::Kind::Ip, "198.51.100.4"},
      {"2001:db8::1", ServerName::Kind::Ip, "2001:db8::1"},
      {"::1", ServerName::Kind::Ip, "::1"},
      {"[2001", std::nullopt, ""},
      {"[2001:db8::1]", std::nullopt, ""},
      {"", std::nullopt, ""},
      {".", std::nullopt, ""},
      {"a..b", std::nullopt, ""},
      {".example.com", std::nullopt, ""},
      {"-vpn.example", std::nullopt, ""},
      {"vpn-.example", std::nullopt, ""},
      {"vpn example", std::nullopt, ""},
      {"vpn.exämple", std::nullopt, ""},
      {label63 + "a.com", std::nullopt, ""},
      {long_name + "x", std::nullopt, ""},
      {"1.2.3.256", std::nullopt, ""},  // all-digit last label, and no IPv4 address
      {"010.1.1.1", std::nullopt, ""},  // leading zero: not a strict address
      {"fe80::1%eth0", std::nullopt, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    const auto name = parse_server_name(row.text);
    ASSERT_EQ(name.has_value(), row.kind.has_value());
    if (!name) continue;
    EXPECT_EQ(name->kind, *row.kind);
    // DNS rows are compared by the stored name, so "vpn.example.com." must come back without its
    // final dot; IP rows are compared by their printed address.
    EXPECT_EQ(name->kind == ServerName::Kind::Dns ? name->dns : net::address_text(name->ip), row.shown);
  }
}

}  // namespace
}  // namespace vantrel::client
