// The server configuration record carried by the ServerHello after the
// server's exchange key: tunnel address, MTU, routes, DNS servers and
// alternative server addresses.
//
// Record (integers big-endian; an address entry is a type byte, 4 or 6,
// then 4 or 16 address bytes):
//   address entry   assigned_ip
//   u16             mtu
//   u16 R, R x      route: address entry, prefix length (1 byte)
//   u16 D, D x      address entry   (dns_servers; only when 2 bytes remain)
//   u16 F, F x      address entry   (fallbacks; only when 2 bytes remain)
//   anything else   ignored
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "common/error.hpp"

namespace vantrel::client {

struct ServerConfig {
  boost::asio::ip::address assigned_ip;
  std::uint16_t mtu = 0;
  std::vector<std::string> routes;  // "{address}/{prefix}", prefix as sent (0-255)
  std::vector<boost::asio::ip::address> dns_servers;
  std::vector<boost::asio::ip::address> fallbacks;
  friend bool operator==(const ServerConfig&, const ServerConfig&) = default;
};

// Strict about the head (address, MTU, route count), lenient about the lists:
// a short or malformed list yields fewer entries, never an error. A route
// entry cut short ends the route list; an address entry cut short uses up one
// entry and only its type byte. Logs the DEBUG summary on success.
Result<ServerConfig> parse_server_config(std::span<const std::uint8_t> record);

}  // namespace vantrel::client
