/*
 * Decodes the server configuration record from ServerHello into a ServerConfig by moving one
 * WireReader cursor through it in order. parse_server_config reads the assigned address, the MTU
 * and the route count through helpers that turn a missing field into an error. It then hands the
 * same reader to routes and twice to address_list. Those stop quietly on short or unknown data, so
 * each later list starts wherever the previous one stopped. A successful parse logs one DEBUG
 * summary.
 */
#include "client/src/connection/server_config.hpp"

#include <array>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/log.hpp"
#include "common/net.hpp"
#include "protocol/wire.hpp"

namespace vantrel::client {
namespace {

constexpr log::Target kLog("vantrel_client::connection");

using boost::asio::ip::address;
using protocol::WireReader;

// The address of `type` (4 or 6) in `bytes`, which holds exactly its size.
address address_of(std::uint8_t type, std::span<const std::uint8_t> bytes) {
  // Any type other than 4 is read as IPv6, so callers pass only 4 or 6, with a span of the
  // matching size.
  if (type == 4) return boost::asio::ip::address_v4({bytes[0], bytes[1], bytes[2], bytes[3]});
  boost::asio::ip::address_v6::bytes_type b;
  std::copy_n(bytes.begin(), 16, b.begin());
  return boost::asio::ip::address_v6(b);
}

// Byte count of an address of each type; 0 marks an unknown type, which the list readers use to
// stop.
std::size_t address_size(std::uint8_t type) { return type == 4 ? 4 : type == 6 ? 16 : 0; }

// Reads the head's address entry; unlike the lists, every shortfall here is an error, e.g. "04
// 0a0000" fails as short IPv4.
Result<address> assigned_ip(WireReader& in) {
  const auto type = in.u8();
  if (!type) return fail("ServerHello missing IP type");
  if (*type != 4 && *type != 6) return fail(fmt::format("ServerHello invalid IP type: {}", *type));
  const auto bytes = in.bytes(address_size(*type));
  if (!bytes) return fail(*type == 4 ? "ServerHello short IPv4" : "ServerHello short IPv6");
  return address_of(*type, *bytes);
}

Result<std::uint16_t> u16(WireReader& in, const char* missing) {
  const auto value = in.u16();
  if (!value) return fail(missing);
  return *value;
}

std::vector<std::string> routes(WireReader& in, std::uint16_t count) {
  std::vector<std::string> out;
  // Stops at `count` entries or when the reader is empty, so a count of 3 with one route present
  // yields that one route.
  for (std::uint16_t i = 0; i < count && in.left() > 0; ++i) {
    // The loop condition leaves at least one byte, so this read always has a value.
    const std::uint8_t type = *in.u8();
    const std::size_t size = address_size(type);
    // An unknown type, or a known one cut short, ends the list just past the type byte.
    if (size == 0 || in.left() < size + 1) break;
    // Both dereferences hold because the check above left `size` bytes plus the prefix byte; the
    // prefix is printed as sent, so 0xc8 gives "/200".
    const address destination = address_of(type, *in.bytes(size));
    out.push_back(fmt::format("{}/{}", net::address_text(destination), *in.u8()));
  }
  return out;
}

std::vector<address> address_list(WireReader& in) {
  std::vector<address> out;
  const auto count = in.u16();
  if (!count) return out;
  // As in routes, reading stops at `count` or at the end of the data; a missing count leaves the
  // list empty, with no error.
  for (std::uint16_t i = 0; i < *count && in.left() > 0; ++i) {
    const std::uint8_t type = *in.u8();
    const std::size_t size = address_size(type);
    // An unknown type ends the list with its type byte already consumed, so the next list's count
    // is read from the byte after it.
    if (size == 0) break;
    // An entry cut short yields nothing; the next entry starts after its type byte.
    if (const auto bytes = in.bytes(size)) out.push_back(address_of(type, *bytes));
  }
  return out;
}

std::vector<std::string> texts(const std::vector<address>& addresses) {
  std::vector<std::string> out;
  for (const auto& a : addresses) out.push_back(net::address_text(a));
  return out;
}

}  // namespace

Result<ServerConfig> parse_server_config(std::span<const std::uint8_t> record) {
  WireReader in(record);
  ServerConfig config;
  // The three head fields must be present in this order; each failure is returned with only the
  // helper's message and no added context.
  auto ip = assigned_ip(in);
  if (!ip) return std::unexpected(std::move(ip.error()));
  config.assigned_ip = *ip;
  auto mtu = u16(in, "ServerHello missing MTU");
  if (!mtu) return std::unexpected(std::move(mtu.error()));
  config.mtu = *mtu;
  auto route_count = u16(in, "ServerHello missing route count");
  if (!route_count) return std::unexpected(std::move(route_count.error()));
  // The lists share the reader: bytes that routes leaves unread become the DNS count, and what
  // address_list leaves becomes the fallback count; anything after the fallbacks is ignored.
  config.routes = routes(in, *route_count);
  config.dns_servers = address_list(in);
  config.fallbacks = address_list(in);
  kLog.debug("Server Config: MTU={}, Routes={}, DNS={}, Fallbacks={}", config.mtu, config.routes,
             fmt::format("[{}]", fmt::join(texts(config.dns_servers), ", ")),
             fmt::format("[{}]", fmt::join(texts(config.fallbacks), ", ")));
  return config;
}

}  // namespace vantrel::client
