// The record of one route the manager added.
#pragma once

#include <cstdint>

#include <boost/asio/ip/address_v4.hpp>

namespace vantrel::platform {

// Every route the manager adds carries this priority; suspend and removal
// recognise the program's own routes by it.
inline constexpr std::uint32_t VPN_ROUTE_PRIORITY = 50;

// A route the kernel acknowledged: (server, 32), (0.0.0.0, 0) for the
// full-tunnel default route, or a split route as the server wrote it.
struct TrackedRoute {
  boost::asio::ip::address_v4 destination;
  std::uint8_t prefix_len = 0;

  friend bool operator==(const TrackedRoute&, const TrackedRoute&) = default;
};

}  // namespace vantrel::platform
