// The record of one route the manager added.
#pragma once

#include <array>
#include <cstdint>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

namespace vantrel::platform {

// Every route the manager adds carries this priority; suspend and removal
// recognise the program's own routes by it.
inline constexpr std::uint32_t VPN_ROUTE_PRIORITY = 50;

// Every route the manager adds carries this route protocol, so that the
// routes a run that did not stop cleanly left can be told from the user's,
// whatever their priority. 86 ('V') is none of the kernel's RTPROT_* values
// nor a name in iproute2's rt_protos, and lies outside the 186-198 block
// that routing daemons (FRR) take; `ip route` shows it as "proto 86".
inline constexpr std::uint8_t VPN_ROUTE_PROTOCOL = 86;

// A route the kernel acknowledged: (server, 32), (0.0.0.0, 0) for the
// full-tunnel default route and its two halves, a split route as the server
// wrote it, or one of the two IPv6 blocking routes.
struct TrackedRoute {
  boost::asio::ip::address destination;
  std::uint8_t prefix_len = 0;

  friend bool operator==(const TrackedRoute&, const TrackedRoute&) = default;
};

// The full-tunnel default route.
inline const TrackedRoute kVpnDefaultRoute{boost::asio::ip::address_v4::any(), 0};

// 0.0.0.0/1 and 128.0.0.0/1: the whole IPv4 space in two routes that are
// more specific than any default route, so they win whatever its metric.
// The full tunnel adds them beside its default route when the host's own
// default route would otherwise be chosen. The server host route (/32) and
// the host's on-link subnets stay more specific still.
inline const std::array<TrackedRoute, 2> kDefaultHalves = {
    TrackedRoute{boost::asio::ip::address_v4::any(), 1},
    TrackedRoute{boost::asio::ip::address_v4(0x80000000u), 1},
};

// ::/1 and 8000::/1 as `unreachable` routes while the full tunnel is up: the
// tunnel carries IPv4 only, so off-link IPv6 fails at once (applications
// fall back to IPv4) instead of bypassing the VPN. Link-local and on-link
// prefixes, and the host's more specific routes, keep working.
inline const std::array<TrackedRoute, 2> kIpv6Block = {
    TrackedRoute{boost::asio::ip::address_v6::any(), 1},
    TrackedRoute{boost::asio::ip::make_address_v6("8000::"), 1},
};

}  // namespace vantrel::platform
