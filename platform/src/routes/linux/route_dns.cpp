// The route manager's entry points to the DNS side of the TUN link.
#include "platform/src/routes/linux/route_manager.hpp"

namespace vantrel::platform {

asio::awaitable<void> RouteManager::configure_dns(std::vector<net::IpAddress> dns_servers) {
  if (dns_servers.empty()) co_return;
  // A fresh manager for the link as the route set-up found it; the previous
  // one and its state are dropped.
  dns_ = DnsManager(tun_name_, tun_index_);
  co_await dns_.configure(std::move(dns_servers));
}

asio::awaitable<void> RouteManager::restore_dns() { co_await dns_.restore(); }

}  // namespace vantrel::platform
