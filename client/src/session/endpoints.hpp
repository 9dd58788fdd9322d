// The endpoint list the front end hands to the session, and how the session
// changes it over its life: pruned once after the first success, extended
// with the fallbacks servers announce. Entries are values: two entries are
// one when they hold the same address (or name) and port, however the text
// they came from was written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "common/net.hpp"

namespace vantrel::client {

// The ordered endpoints the session tries.
using Endpoints = std::vector<net::Endpoint>;

// Keeps the entries that are addresses, in order. When none would remain
// (the name could not be resolved in advance and no fallback is known), the
// list is kept whole: dropping every entry would leave later passes nothing
// to try.
void prune_endpoints(Endpoints& endpoints);

// The port of announced fallbacks: the first entry's, 443 for an empty list.
std::uint16_t fallback_port(const Endpoints& endpoints);

struct AppendedFallbacks {
  std::size_t appended = 0;
  std::size_t refused = 0;  // new entries left out for want of room
};

// Appends each address with fallback_port unless the same endpoint is
// already listed, at most `room` new entries.
AppendedFallbacks append_fallbacks(Endpoints& endpoints, const std::vector<boost::asio::ip::address>& fallbacks,
                                   std::size_t room = SIZE_MAX);

// "a, b, c" in list order, as the log shows a list; "(none)" when empty.
std::string endpoints_text(const Endpoints& endpoints);

}  // namespace vantrel::client
