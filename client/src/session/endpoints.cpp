/*
 * Each helper works on the list in place or reads it: prune_endpoints rebuilds the list from its
 * address entries, append_fallbacks pushes announced addresses behind what is listed, and
 * endpoints_text joins entries for the log.
 */
#include "client/src/session/endpoints.hpp"

#include <algorithm>

namespace vantrel::client {

namespace {
constexpr std::uint16_t kDefaultPort = 443;
}  // namespace

void prune_endpoints(Endpoints& endpoints) {
  Endpoints kept;
  for (const auto& e : endpoints) {
    // An entry with no address, such as a host name, is not copied.
    if (e.address()) kept.push_back(e);
  }
  if (!kept.empty()) endpoints = std::move(kept);
}

std::uint16_t fallback_port(const Endpoints& endpoints) {
  return endpoints.empty() ? kDefaultPort : endpoints.front().port;
}

AppendedFallbacks append_fallbacks(Endpoints& endpoints, const std::vector<boost::asio::ip::address>& fallbacks,
                                   std::size_t room) {
  const std::uint16_t port = fallback_port(endpoints);
  AppendedFallbacks out;
  for (const auto& addr : fallbacks) {
    net::Endpoint entry{addr, port};
    // The duplicate check comes before the room check, so a listed endpoint counts as neither
    // appended nor refused; it also sees entries pushed earlier in this call, which drops repeats
    // within one announcement.
    if (std::ranges::find(endpoints, entry) != endpoints.end()) continue;
    // With room 2 and three new addresses, the third finds appended == 2 and is refused.
    if (out.appended == room) {
      ++out.refused;
      continue;
    }
    endpoints.push_back(std::move(entry));
    ++out.appended;
  }
  return out;
}

std::string endpoints_text(const Endpoints& endpoints) {
  if (endpoints.empty()) return "(none)";
  std::string out;
  for (const auto& e : endpoints) {
    if (!out.empty()) out += ", ";
    out += net::endpoint_text(e);
  }
  return out;
}

}  // namespace vantrel::client
