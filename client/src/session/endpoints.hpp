// The endpoint list the front end hands to the session, and how the session
// changes it over its life: pruned once after the first success, extended
// with the fallbacks servers announce.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace vantrel::client {

// The ordered "host:port" texts the session tries.
using Endpoints = std::vector<std::string>;

// Keeps the entries whose host part is an IP address text, in order. When
// none would remain (the name could not be resolved in advance and no
// fallback is known), the list is kept whole: dropping every entry would
// leave later passes nothing to try.
void prune_endpoints(Endpoints& endpoints);

// The port text for announced fallbacks: after the last ':' of the first
// entry (the whole entry when it has none), "443" for an empty list.
std::string fallback_port(const Endpoints& endpoints);

struct AppendedFallbacks {
  std::size_t appended = 0;
  std::size_t refused = 0;  // new entries left out for want of room
};

// Appends "{address}:{port}" for each address (IPv6 without brackets) unless
// the same text is already listed, at most `room` new entries.
AppendedFallbacks append_fallbacks(Endpoints& endpoints, const std::vector<boost::asio::ip::address>& fallbacks,
                                   std::size_t room = SIZE_MAX);

}  // namespace vantrel::client
