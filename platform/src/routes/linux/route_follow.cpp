// Each later connection's server: a connection to another address than the
// first one would otherwise go into the tunnel once the default route is
// resumed (an IPv4 server), or be cut off by the IPv6 block (an IPv6 one).
#include <fmt/format.h>

#include "common/log.hpp"
#include "platform/src/routes/linux/route_manager.hpp"

namespace vantrel::platform {
namespace {
constexpr log::Target kLog("vantrel_platform::routes::linux");
}  // namespace

asio::awaitable<Result<void>> RouteManager::follow_server(net::Endpoint endpoint) {
  if (!setup_gateway_) co_return ok();
  auto server = co_await resolve_server(std::move(endpoint));
  if (!server) co_return std::unexpected(std::move(server.error()));
  // Read by the resume that follows: the IPv6 block goes with it or not.
  server_is_ipv6_ = server->is_v6();
  if (server_is_ipv6_) co_return ok();
  const address_v4 address = server->to_v4();
  server_ip_ = address;
  original_gateway_ = setup_gateway_;
  const TrackedRoute host_route{address, 32};
  if (tracks(host_route)) co_return ok();
  const auto operation = handle_->operation("new server");
  auto added = co_await handle_->add_route(
      RouteAdd{.destination = address, .prefix_len = 32, .gateway = *setup_gateway_, .priority = VPN_ROUTE_PRIORITY});
  if (added) {
    tracked_routes_.push_back(host_route);
    kLog.info("Server host route {}/32 via {} added for the new server address", address.to_string(),
              setup_gateway_->to_string());
  } else if (!is_already_exists(added.error())) {
    co_return fail(fmt::format("Failed to add server route: {}", added.error().message()));
  }
  co_return ok();
}

}  // namespace vantrel::platform
