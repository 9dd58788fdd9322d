// Address texts and name resolution shared by every layer.
#pragma once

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

// The text before the first ':', or the whole text.
std::string_view host_part(std::string_view endpoint);

// Resolves "host:port": a socket address text is taken as is; otherwise the
// port after the last ':' must be numeric and the host goes to the system
// resolver. Blocks; use lookup_host from a task.
Result<std::vector<SocketAddress>> lookup_host_blocking(std::string_view host_port);
// The same on the runtime's blocking pool.
asio::awaitable<Result<std::vector<SocketAddress>>> lookup_host(std::string host_port);

}  // namespace vantrel::net
