// Address texts and name resolution shared by every layer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/asio.hpp"
#include "common/error.hpp"

namespace vantrel::net {

using IpAddress = asio::ip::address;
using SocketAddress = asio::ip::tcp::endpoint;

// Strict dotted quad: four numbers 0-255, no leading zeros, nothing around.
std::optional<asio::ip::address_v4> parse_ipv4(std::string_view text);
// An IP address text: a strict dotted quad, else a standard IPv6 text
// without brackets or zone.
std::optional<IpAddress> parse_ip(std::string_view text);

// Standard text form: dotted decimal, or RFC 5952 for IPv6, no brackets.
std::string address_text(const IpAddress& addr);

// A possible DNS name: labels of letters, digits, '-' and '_' (no label
// empty, over 63 characters, or starting or ending with '-'), at most 253
// characters, an optional final '.', and a last label that is not all
// digits (so that no IPv4 text, strict or not, passes). Neither a resolver
// nor a certificate takes anything else for a name.
bool is_valid_dns_name(std::string_view text);

// A server endpoint: an IP address, or a host name looked up at each use,
// and a port. Parsed once from the text the user wrote and carried as this
// value; endpoint_text makes the text again for logs and the configuration
// file. Equal values are one endpoint, however they were written.
struct Endpoint {
  std::variant<IpAddress, std::string> host;
  std::uint16_t port = 0;

  // The address; nullptr for a host name.
  const IpAddress* address() const { return std::get_if<IpAddress>(&host); }
  // The host name; nullptr for an address.
  const std::string* name() const { return std::get_if<std::string>(&host); }

  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// "[IPv6 address]:port" (RFC 5952 inside the brackets), "a.b.c.d:port" or
// "name:port": the one written form, which parse_endpoint reads back.
std::string endpoint_text(const Endpoint& endpoint);

// "host:port" or "[IPv6 address]:port" with a decimal port from 1 to 65535;
// the host is a strict dotted quad or a possible DNS name
// (is_valid_dns_name), and is not looked up. A host with ':' (an IPv6
// address without brackets) is refused, since no rule tells its port apart.
// The error says what is wrong ("no port", ...).
Result<Endpoint> parse_endpoint(std::string_view text);

// The endpoint's socket address; nullopt for a host name.
std::optional<SocketAddress> socket_address(const Endpoint& endpoint);
// "a.b.c.d:port" or "[v6]:port", port 0 included (a listening socket's
// "any port").
std::optional<SocketAddress> parse_socket_address(std::string_view text);

// Asks the system resolver for `name`; every address it gives, with `port`.
// Blocks; use lookup_host from a task.
Result<std::vector<SocketAddress>> lookup_host_blocking(const std::string& name, std::uint16_t port);
// The same on the runtime's blocking pool.
asio::awaitable<Result<std::vector<SocketAddress>>> lookup_host(std::string name, std::uint16_t port);

}  // namespace vantrel::net

template <>
struct fmt::formatter<vantrel::net::Endpoint> : fmt::formatter<std::string_view> {
  auto format(const vantrel::net::Endpoint& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(vantrel::net::endpoint_text(e), ctx);
  }
};
