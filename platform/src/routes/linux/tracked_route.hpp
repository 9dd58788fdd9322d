// The record of one route the manager added.
#pragma once

#include <array>
#include <cstdint>

#include <boost/asio/ip/address_v4.hpp>

namespace vantrel::platform {

// Every route the manager adds carries this priority; suspend and removal
// recognise the program's own routes by it.
inline constexpr std::uint32_t VPN_ROUTE_PRIORITY = 50;

// A route the kernel acknowledged: (server, 32), (0.0.0.0, 0) for the
// full-tunnel default route and its two halves, or a split route as the
// server wrote it.
struct TrackedRoute {
  boost::asio::ip::address_v4 destination;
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

}  // namespace vantrel::platform
