// Creating the manager and setting up the routes of the first connection.
#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "common/log.hpp"
#include "platform/src/routes/linux/netlink_client.hpp"
#include "platform/src/routes/linux/route_manager.hpp"
#include "platform/src/routes/linux/route_text.hpp"

namespace vantrel::platform {
namespace {
constexpr log::Target kLog("vantrel_platform::routes::linux");
}

// Opens a netlink connection and hands it to the constructor. A failed open returns its error
// under the context "Failed to create netlink connection", and no manager is built.
Result<RouteManager> RouteManager::create(std::string tun_name) {
  auto client = NetlinkRouteClient::open();
  if (!client) return std::unexpected(std::move(client.error()).context("Failed to create netlink connection"));
  return RouteManager(std::move(*client), std::move(tun_name));
}

namespace {
// Wraps the client in a LoggedRouteClient only when it is not one already, so a client passed in
// already logged gets no second wrapper and each request is logged once.
std::shared_ptr<LoggedRouteClient> logged(std::shared_ptr<RouteClient> client) {
  if (auto already = std::dynamic_pointer_cast<LoggedRouteClient>(client)) return already;
  return std::make_shared<LoggedRouteClient>(std::move(client));
}
}  // namespace

// dns_ reads the member tun_name_, not the parameter, which has been moved from by then.
RouteManager::RouteManager(std::shared_ptr<RouteClient> handle, std::string tun_name)
    : handle_(logged(std::move(handle))), tun_name_(std::move(tun_name)), dns_(tun_name_, std::nullopt) {}

// std::exchange leaves the moved-from manager with an empty tracked list, so its destructor issues
// no unrestored-route warning. The other fields are copied across as they stand.
RouteManager::RouteManager(RouteManager&& other) noexcept
    : handle_(std::move(other.handle_)),
      tracked_routes_(std::exchange(other.tracked_routes_, {})),
      tun_name_(std::move(other.tun_name_)),
      dns_(std::move(other.dns_)),
      tun_index_(other.tun_index_),
      server_ip_(other.server_ip_),
      original_gateway_(other.original_gateway_),
      vpn_gateway_(other.vpn_gateway_),
      setup_gateway_(other.setup_gateway_),
      server_is_ipv6_(other.server_is_ipv6_),
      ipv6_block_checked_(other.ipv6_block_checked_) {}

// Routes still tracked here stay in the kernel, because nothing in the destructor deletes them;
// only the warning is left. restore_routes keeps the entries of a family whose dump failed, so
// they also show up here.
RouteManager::~RouteManager() {
  if (!tracked_routes_.empty()) {
    kLog.warn("RouteManager dropped with {} unrestored routes — call restore_routes() before dropping",
              tracked_routes_.size());
  }
  handle_.reset();
}

// The order is fixed. The TUN index and host gateway are read before any route is added. The
// server host route goes in before the VPN gateway is checked, and only then come the full-tunnel
// or split routes. An early return leaves every route added so far in tracked_routes_ for
// restore_routes.
asio::awaitable<Result<void>> RouteManager::setup_routes(net::Endpoint endpoint, std::vector<std::string> routes,
                                                         net::IpAddress vpn_gateway) {
  kLog.info("Setting up VPN routes...");
  const auto operation = handle_->operation("set-up");

  auto index = co_await get_interface_index(tun_name_);
  if (!index) co_return std::unexpected(std::move(index.error()).context("Failed to get TUN interface index"));
  tun_index_ = *index;
  kLog.info("TUN interface {} has index {}", tun_name_, *index);

  auto host = co_await get_current_gateway();
  if (!host) co_return std::unexpected(std::move(host.error()).context("Failed to get current gateway"));
  kLog.info("Current gateway: {}", host->gateway.to_string());
  // setup_gateway_ is recorded for every server. original_gateway_ is set only by
  // add_server_host_route, and only for an IPv4 server.
  setup_gateway_ = host->gateway;

  auto server = co_await resolve_server(std::move(endpoint));
  if (!server) co_return std::unexpected(std::move(server.error()));
  kLog.info("Server IP: {}", net::address_text(*server));

  // For an IPv6 server this adds nothing and returns ok, so set-up continues without a host route.
  auto host_route = co_await add_server_host_route(*server, host->gateway);
  if (!host_route) co_return host_route;

  // Checked only after the server host route is in place, so this failure leaves that route
  // behind; it is tracked only if this run added it.
  if (vpn_gateway.is_v6()) co_return fail("IPv6 VPN gateways not supported");
  vpn_gateway_ = vpn_gateway.to_v4();

  // One exact full-tunnel entry anywhere in the list is enough. In that case every other entry is
  // ignored and no split routes are added.
  if (is_full_tunnel(routes)) {
    auto added = co_await add_full_tunnel_route(host->best_default_metric);
    if (!added) co_return added;
    co_await block_ipv6();
  } else {
    // Split routes never fail set-up: each bad, existing or refused entry is only logged.
    co_await add_split_routes(std::move(routes));
  }
  kLog.info("✅ VPN routes configured successfully");
  co_return ok();
}

// link_index yields an optional inside a result. A netlink error becomes an Error, and an empty
// optional means no interface of that name exists.
asio::awaitable<Result<std::uint32_t>> RouteManager::get_interface_index(std::string name) {
  auto index = co_await handle_->link_index(name);
  if (!index) co_return std::unexpected(index.error().to_error());
  if (!*index) co_return fail(fmt::format("Interface {} not found", name));
  co_return **index;
}

asio::awaitable<Result<RouteManager::HostRoutes>> RouteManager::get_current_gateway() {
  // The gateway: any table, any priority, any device: the first prefix-0
  // route in dump order that names an IPv4 gateway directly. The whole dump
  // is read, for the main table's best default route: the one the kernel
  // picks, and the one the full tunnel has to beat.
  std::optional<address_v4> gateway;
  // Stays empty when the main table has no prefix-0 route. add_full_tunnel_route then adds the VPN
  // default route but no halves.
  std::optional<std::uint32_t> best_metric;
  auto dump = co_await handle_->dump_routes();
  for (;;) {
    auto route = co_await dump.next();
    if (!route) co_return std::unexpected(route.error().to_error());
    if (!*route) break;
    const RouteMessage& r = **route;
    if (r.dst_len() != 0) continue;
    // Once found, the gateway is kept; later default routes only feed the metric.
    if (!gateway) gateway = direct_gateway(r);
    // Example: main-table defaults at metrics 600 and 100 give 100. value_or(UINT32_MAX) lets the
    // first main-table default seen set the minimum.
    if (route_table(r) == RT_TABLE_MAIN) best_metric = std::min(route_metric(r), best_metric.value_or(UINT32_MAX));
  }
  if (!gateway) co_return fail("No default gateway found");
  co_return HostRoutes{*gateway, best_metric};
}

asio::awaitable<Result<net::IpAddress>> RouteManager::resolve_server(net::Endpoint endpoint) {
  // A literal address skips DNS. Otherwise the first lookup result is taken even if it is IPv6, in
  // which case add_server_host_route adds no route.
  if (const net::IpAddress* address = endpoint.address()) co_return *address;
  auto found = co_await net::lookup_host(*endpoint.name(), endpoint.port);
  if (!found) co_return std::unexpected(std::move(found.error()).context("Failed to resolve server hostname"));
  if (found->empty()) co_return fail("No IP address found for server");
  co_return found->front().address();
}

// server_ip_ and original_gateway_ are recorded even when the route already exists, so
// restore_server_route can re-add it later. Only a route this call added is tracked, so a
// pre-existing one is never removed.
asio::awaitable<Result<void>> RouteManager::add_server_host_route(net::IpAddress server, address_v4 gateway) {
  if (server.is_v6()) {
    kLog.warn("IPv6 server addresses not yet supported for routing");
    server_is_ipv6_ = true;
    co_return ok();
  }
  server_ip_ = server.to_v4();
  original_gateway_ = gateway;
  auto added = co_await handle_->add_route(
      RouteAdd{.destination = *server_ip_, .prefix_len = 32, .gateway = gateway, .priority = VPN_ROUTE_PRIORITY});
  if (added) {
    tracked_routes_.push_back({*server_ip_, 32});
  } else if (is_already_exists(added.error())) {
    kLog.warn("Server route already exists, continuing...");
  } else {
    co_return fail(fmt::format("Failed to add server route: {}", added.error().message()));
  }
  co_return ok();
}

asio::awaitable<Result<void>> RouteManager::add_full_tunnel_route(std::optional<std::uint32_t> host_default_metric) {
  kLog.info("Full-tunnel mode: adding default route via VPN...");
  // A table holds one default route per metric: beside a host default at
  // ours, the kernel would refuse ours, and the halves alone carry the tunnel.
  if (host_default_metric != VPN_ROUTE_PRIORITY) {
    auto added = co_await handle_->add_route(via_vpn(kVpnDefaultRoute));
    // The default route must be new: an existing one is a failure here.
    if (!added) co_return fail(fmt::format("Failed to add VPN default route: {}", added.error().diagnostic()));
    // Tracked only after a successful add, so restore_routes deletes nothing that set-up did not
    // create.
    tracked_routes_.push_back(kVpnDefaultRoute);
  }
  // The kernel prefers the lower metric, and of equal ones the older route:
  // at or below ours, the host's default would keep the traffic.
  if (!host_default_metric || *host_default_metric > VPN_ROUTE_PRIORITY) co_return ok();
  // Example: a host default whose metric equals VPN_ROUTE_PRIORITY gets no VPN default route, only
  // the two /1 halves, which beat it by being more specific. A lower host metric gets both the
  // default and the halves.
  kLog.info("Host default route has metric {}: adding 0.0.0.0/1 and 128.0.0.0/1 via VPN", *host_default_metric);
  for (const TrackedRoute& half : kDefaultHalves) {
    // Like the default route, each half must be new.
    auto half_added = co_await handle_->add_route(via_vpn(half));
    if (!half_added) {
      co_return fail(fmt::format("Failed to add VPN route {}/{}: {}", half.destination.to_string(), half.prefix_len,
                                 half_added.error().diagnostic()));
    }
    // If the second half fails, the first stays tracked and the error is returned.
    tracked_routes_.push_back(half);
  }
  co_return ok();
}

// The destination is parsed as IPv4 only, and each entry gets its own add. tun_index_ is passed as
// it stands, unlike via_vpn, which falls back to 0.
asio::awaitable<void> RouteManager::add_split_routes(std::vector<std::string> routes) {
  kLog.info("Split-tunnel mode: adding {} routes via VPN...", routes.size());
  for (const std::string& text : routes) {
    auto parsed = parse_route_text(text);
    if (const auto* rejected = std::get_if<RouteTextRejection>(&parsed)) {
      kLog.warn("{}", rejection_message(*rejected));
      continue;
    }
    // Only SplitRoute can remain here, because the rejection case continued above.
    const auto route = std::get<SplitRoute>(parsed);
    auto added = co_await handle_->add_route(RouteAdd{.destination = route.address,
                                                      .prefix_len = route.prefix_len,
                                                      .gateway = *vpn_gateway_,
                                                      .oif = tun_index_,
                                                      .priority = VPN_ROUTE_PRIORITY});
    if (added) {
      // Tracked only when newly added; a route that already existed is left for whoever added it.
      tracked_routes_.push_back({route.address, route.prefix_len});
      kLog.info("Added route: {}/{}", route.address.to_string(), route.prefix_len);
    } else if (is_already_exists(added.error())) {
      kLog.warn("Route {} already exists, continuing...", text);
    } else {
      kLog.warn("Failed to add route {}: {}", text, added.error().diagnostic());
    }
  }
}

}  // namespace vantrel::platform
