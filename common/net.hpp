// Address texts and name resolution shared by every layer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

// "a.b.c.d:port" or "[v6]:port".
std::optional<SocketAddress> parse_socket_address(std::string_view text);

// An endpoint text cut into its host and the text after the ':' that ends
// the host. "[...]" followed by the end or by ':' has the text inside the
// brackets as its host; any other text is cut at its first ':'. The port is
// absent when no ':' follows the host. Nothing is checked.
struct EndpointParts {
  std::string_view host;
  std::optional<std::string_view> port;
};
EndpointParts split_endpoint(std::string_view endpoint);

// The host of split_endpoint: the address inside the brackets, else the text
// before the first ':', or the whole text.
std::string_view host_part(std::string_view endpoint);

// An endpoint the user configured, checked.
struct Endpoint {
  std::string host;  // an IPv6 address without its brackets
  std::uint16_t port;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// "host:port" or "[IPv6 address]:port" with a decimal port from 1 to 65535.
// The host is not looked up; a host with ':' (an IPv6 address without
// brackets) is refused, since no rule tells its port apart. The error says
// what is wrong ("no port", ...).
Result<Endpoint> parse_endpoint(std::string_view text);

// Resolves "host:port": a socket address text is taken as is; otherwise the
// port after the last ':' must be numeric and the host goes to the system
// resolver. Blocks; use lookup_host from a task.
Result<std::vector<SocketAddress>> lookup_host_blocking(std::string_view host_port);
// The same on the runtime's blocking pool.
asio::awaitable<Result<std::vector<SocketAddress>>> lookup_host(std::string host_port);

}  // namespace vantrel::net
