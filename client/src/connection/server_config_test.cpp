/*
 * Checks parse_server_config in three ways: against a table of hex records, at every truncation
 * and byte damage of one full record, and through the DEBUG summary it logs. Each table row names
 * either the single error message expected or the whole ServerConfig. The truncation and damage
 * test shows that only the nine-byte head can make parsing fail.
 */
#include "client/src/connection/server_config.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/test/log_capture.hpp"
#include "protocol/test/bytes_util.hpp"

namespace vantrel::client {
namespace {

using boost::asio::ip::make_address;
using protocol::test::unhex;
using Addrs = std::vector<boost::asio::ip::address>;
using Texts = std::vector<std::string>;

// Type 4, four address bytes and MTU 0x05dc; records built on it still need a two-byte route
// count.
constexpr const char* kHead = "04 0a000002 05dc";  // 10.0.0.2, MTU 1500

struct Row {
  std::string name;
  std::string record;  // hex
  std::string error;   // empty: parses to `config`
  ServerConfig config = {};
};

// Fills the expected ServerConfig in the struct's field order: address, MTU, routes, DNS servers,
// fallbacks.
ServerConfig cfg(const char* ip, std::uint16_t mtu, Texts routes = {}, Addrs dns = {}, Addrs fallbacks = {}) {
  return {make_address(ip), mtu, std::move(routes), std::move(dns), std::move(fallbacks)};
}

TEST(ParseServerConfig, Records) {
  const auto a = [](const char* s) { return make_address(s); };
  const std::string head = kHead;
  // Records are hex with spaces between fields for reading; rows with an empty `error` must parse
  // and equal `config` in every field.
  const std::vector<Row> rows = {
      {"head only", head + "0000", "", cfg("10.0.0.2", 1500)},
      {"one DNS server", head + "0000 0001 04 01010101", "", cfg("10.0.0.2", 1500, {}, {a("1.1.1.1")})},
      {"one byte where the DNS count would be", head + "0000 00", "", cfg("10.0.0.2", 1500)},
      {"everything",
       head + "0002 04 0a000000 08 06 20010db8000000000000000000000000 20" +
           "0002 04 08080808 06 26064700000000000000000000001111" + "0001 04 cb007107",
       "",
       cfg("10.0.0.2", 1500, {"10.0.0.0/8", "2001:db8::/32"}, {a("8.8.8.8"), a("2606:4700::1111")},
           {a("203.0.113.7")})},
      {"IPv6 address, MTU 0", "06 fd000000000000000000000000000002 0000 0000", "", cfg("fd00::2", 0)},
      {"prefix taken as sent", head + "0001 04 0a000000 c8", "", cfg("10.0.0.2", 1500, {"10.0.0.0/200"})},
      {"route count beyond the data", head + "0003 04 0a000000 08", "", cfg("10.0.0.2", 1500, {"10.0.0.0/8"})},
      // A route entry cut short ends the list; the DNS count is read right after its type byte.
      {"route cut short", head + "0001 06 0001 04 08080808", "", cfg("10.0.0.2", 1500, {}, {a("8.8.8.8")})},
      {"route of unknown type", head + "0002 09 0001 04 01010101", "", cfg("10.0.0.2", 1500, {}, {a("1.1.1.1")})},
      // An address entry cut short uses up one entry and only its type byte.
      {"DNS entry cut short", head + "0000 0002 06 04 01020304", "", cfg("10.0.0.2", 1500, {}, {a("1.2.3.4")})},
      {"IPv4 DNS entry cut short at the end", head + "0000 0002 04 0102", "", cfg("10.0.0.2", 1500)},
      {"unknown DNS type ends the list", head + "0000 0002 09 0001 04 05060708", "",
       cfg("10.0.0.2", 1500, {}, {}, {a("5.6.7.8")})},
      {"DNS count beyond the data", head + "0000 0005 04 01010101", "", cfg("10.0.0.2", 1500, {}, {a("1.1.1.1")})},
      {"trailing bytes ignored", head + "0000 0000 0001 04 05060708 ffffff", "",
       cfg("10.0.0.2", 1500, {}, {}, {a("5.6.7.8")})},
      {"empty", "", "ServerHello missing IP type"},
      {"type 5", "05 0a000002 05dc 0000", "ServerHello invalid IP type: 5"},
      {"type 0", "00", "ServerHello invalid IP type: 0"},
      {"short IPv4", "04 0a0000", "ServerHello short IPv4"},
      {"short IPv6", "06 fd00000000000000000000000000", "ServerHello short IPv6"},
      {"missing MTU", "04 0a000002 05", "ServerHello missing MTU"},
      {"missing route count", head, "ServerHello missing route count"},
      {"half a route count", head + "00", "ServerHello missing route count"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // unhex turns the spaced hex into the byte record.
    auto r = parse_server_config(unhex(row.record));
    if (row.error.empty()) {
      ASSERT_TRUE(r) << r.error().full();
      EXPECT_EQ(*r, row.config);
    } else {
      ASSERT_FALSE(r);
      // A chain holding only the message shows that head errors reach the caller with no context
      // layer added.
      EXPECT_EQ(r.error().chain(), std::vector<std::string>{row.error});
    }
  }
}

// Cuts a full record short at every length, then damages each of its bytes
// in turn: only the fixed head (address, MTU, route count) can fail.
TEST(ParseServerConfig, OnlyTheHeadCanFail) {
  const auto full =
      unhex(std::string(kHead) + "0001 04 0a000000 08 0001 04 01010101 0001 06 " + "20010db8000000000000000000000001");
  // One type byte, four address bytes, two MTU bytes and two route-count bytes.
  constexpr std::size_t kHeadSize = 9;
  for (std::size_t len = 0; len <= full.size(); ++len) {
    SCOPED_TRACE(len);
    auto r = parse_server_config(std::span(full).first(len));
    // The expected error at each length: 0 bytes has no type, 1 to 4 leave the IPv4 address short,
    // 5 and 6 lack the MTU, 7 and 8 lack the route count; from 9 on, any prefix parses.
    const char* want = len == 0  ? "ServerHello missing IP type"
                       : len < 5 ? "ServerHello short IPv4"
                       : len < 7 ? "ServerHello missing MTU"
                       : len < 9 ? "ServerHello missing route count"
                                 : nullptr;
    if (want) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), want);
    } else {
      EXPECT_TRUE(r);
    }
  }
  // Only bytes after the head are damaged; the three masks flip one bit, the low nibble or the
  // whole byte, so counts, types and address bytes each take several wrong values.
  for (std::size_t pos = kHeadSize; pos < full.size(); ++pos) {
    for (std::uint8_t mask : {std::uint8_t{0x01}, std::uint8_t{0x0f}, std::uint8_t{0xff}}) {
      auto damaged = full;
      damaged[pos] ^= mask;
      auto r = parse_server_config(damaged);
      ASSERT_TRUE(r) << "byte " << pos;
      // Damage past the head may change or shorten the lists but never the head fields.
      EXPECT_EQ(r->assigned_ip, make_address("10.0.0.2"));
      EXPECT_EQ(r->mtu, 1500);
    }
  }
  // The undamaged record is parsed once more to pin down the full expected result.
  auto r = parse_server_config(full);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, cfg("10.0.0.2", 1500, {"10.0.0.0/8"}, {make_address("1.1.1.1")}, {make_address("2001:db8::1")}));
}

TEST(ParseServerConfig, LogsOneSummaryAfterSuccess) {
  log::Capture cap;
  // First call: two routes, one IPv4 and one IPv6, two DNS servers and a fallback count of 0.
  ASSERT_TRUE(
      parse_server_config(unhex(std::string(kHead) + "0002 04 0a000000 08 06 20010db8000000000000000000000000 20"
                                                     "0002 04 01010101 06 26064700000000000000000000001111 0000")));
  // Fails on the missing route count; since the summary is written only after the whole parse,
  // this call logs nothing.
  EXPECT_FALSE(parse_server_config(unhex("04 0a000002 05dc")));
  ASSERT_TRUE(parse_server_config(unhex(std::string(kHead) + "0000")));
  // Exactly two DEBUG lines, in call order: one summary per successful parse and none for the
  // failure; routes appear quoted, addresses do not.
  EXPECT_EQ(cap.messages(log::Level::Debug, "vantrel_client::connection"),
            (Texts{"Server Config: MTU=1500, Routes=[\"10.0.0.0/8\", \"2001:db8::/32\"], "
                   "DNS=[1.1.1.1, 2606:4700::1111], Fallbacks=[]",
                   "Server Config: MTU=1500, Routes=[], DNS=[], Fallbacks=[]"}));
}

}  // namespace
}  // namespace vantrel::client
