#include "client/src/session/endpoints.hpp"

#include <algorithm>

#include "common/net.hpp"

namespace vantrel::client {

void prune_endpoints(Endpoints& endpoints) {
  Endpoints kept;
  for (const auto& e : endpoints) {
    if (net::parse_ip(net::host_part(e))) kept.push_back(e);
  }
  if (!kept.empty()) endpoints = std::move(kept);
}

std::string fallback_port(const Endpoints& endpoints) {
  if (endpoints.empty()) return "443";
  const std::string& first = endpoints.front();
  auto colon = first.rfind(':');
  return colon == std::string::npos ? first : first.substr(colon + 1);
}

AppendedFallbacks append_fallbacks(Endpoints& endpoints, const std::vector<boost::asio::ip::address>& fallbacks,
                                   std::size_t room) {
  const std::string port = fallback_port(endpoints);
  AppendedFallbacks out;
  for (const auto& addr : fallbacks) {
    std::string entry = net::address_text(addr) + ":" + port;
    if (std::find(endpoints.begin(), endpoints.end(), entry) != endpoints.end()) continue;
    if (out.appended == room) {
      ++out.refused;
      continue;
    }
    endpoints.push_back(std::move(entry));
    ++out.appended;
  }
  return out;
}

}  // namespace vantrel::client
