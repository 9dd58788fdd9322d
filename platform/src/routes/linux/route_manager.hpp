// The owner of every change the client makes to the host's IPv4 routing and,
// through its DnsManager, to the resolver setting of the TUN link.
//
// Set-up pins a host route to the server through the gateway in use before
// the tunnel, then routes everything (full tunnel) or the announced prefixes
// (split tunnel) through the VPN gateway on the TUN interface. When the
// host's own default route in the main table has a metric no higher than the
// VPN's, the full tunnel also adds the two halves of the IPv4 space
// (kDefaultHalves); they are suspended, resumed and removed with the default
// route. While the full tunnel's routes are in place, off-link IPv6 is made
// unreachable (kIpv6Block), since the tunnel carries IPv4 only: set up and
// resumed right after them, lifted whenever they are suspended or removed.
// Both follow the server of each connection (follow_server): an IPv4 server
// gets a host route of its own, an IPv6 server no block.
// Every route it adds goes into the main table with VPN_ROUTE_PRIORITY and
// VPN_ROUTE_PROTOCOL; suspend and removal take a dumped route for the
// program's own only when it has all three and matches a tracked entry
// (is_client_route), so a user's routes at the same metric stay. Every add
// and delete goes through a LoggedRouteClient, which logs it at DEBUG.
//
// Thread rule: only the session task uses a manager, one operation at a time
// (each awaited before the next), so nothing here is locked. The DNS state
// inside `dns` has its own lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "common/net.hpp"
#include "platform/src/dns/dns_manager.hpp"
#include "platform/src/routes/linux/logged_route_client.hpp"
#include "platform/src/routes/linux/route_client.hpp"
#include "platform/src/routes/linux/tracked_route.hpp"

namespace vantrel::platform {

class RouteManager {
 public:
  // Opens the netlink connection and starts its task on the current runtime;
  // waits on nothing. Fails with "Failed to create netlink connection" over
  // the OS error.
  static Result<RouteManager> create(std::string tun_name);
  // A manager over any route client (tests use the recording fake); one
  // that is a LoggedRouteClient already is used as it is.
  RouteManager(std::shared_ptr<RouteClient> handle, std::string tun_name);

  RouteManager(RouteManager&& other) noexcept;
  RouteManager& operator=(RouteManager&&) = delete;
  RouteManager(const RouteManager&) = delete;
  RouteManager& operator=(const RouteManager&) = delete;
  // Warns when routes are still tracked; the kernel keeps them.
  ~RouteManager();

  // Installs the server host route and the VPN routes. `endpoint` is the
  // first connection's server (a host name is looked up). `vpn_gateway` is
  // the assigned address with its last octet set to 1. An error return
  // undoes nothing: what was added and tracked stays.
  asio::awaitable<Result<void>> setup_routes(net::Endpoint endpoint, std::vector<std::string> routes,
                                             net::IpAddress vpn_gateway);

  // For each later connection, before the default route is resumed: the
  // server at `endpoint` (a host name is looked up) becomes the current
  // one. An IPv4 server that has no host route of ours gets one through the
  // gateway set-up found, tracked; restore_server_route keeps the current
  // server's. Whether the resume puts the IPv6 block back follows from
  // whether the server is IPv6. Nothing when set-up never found a gateway.
  // Errors: the resolution's ("Failed to resolve server hostname", "No IP
  // address found for server"), "Failed to add server route: {}".
  asio::awaitable<Result<void>> follow_server(net::Endpoint endpoint);

  // Re-adds the server host route when it has disappeared.
  asio::awaitable<Result<void>> restore_server_route();
  // Deletes the tracked default route and halves found among the routes of
  // ours (is_ours), and the IPv6 block, each family whatever the other's
  // dump gave; the entries stay tracked.
  asio::awaitable<Result<void>> suspend_default_route();
  // Re-adds the VPN default route and the tracked halves, then the IPv6
  // block as the current server allows; an existing route counts as success.
  asio::awaitable<Result<void>> resume_default_route();
  // Deletes every dumped route of ours (is_ours), then forgets the entries.
  // A family whose dump fails keeps its entries and its error is returned;
  // the other family is removed all the same.
  asio::awaitable<Result<void>> restore_routes();

  // Makes the servers the resolvers of the TUN link, through a new DNS
  // manager for the current index; nothing at all for an empty list. Never
  // fails: failures are logged.
  asio::awaitable<void> configure_dns(std::vector<net::IpAddress> dns_servers);
  // Reverts the link's DNS settings when configured. Never fails.
  asio::awaitable<void> restore_dns();

  const std::vector<TrackedRoute>& tracked_routes() const { return tracked_routes_; }
  const std::string& tun_name() const { return tun_name_; }
  std::optional<std::uint32_t> tun_index() const { return tun_index_; }
  std::optional<address_v4> server_ip() const { return server_ip_; }
  std::optional<address_v4> original_gateway() const { return original_gateway_; }
  std::optional<address_v4> vpn_gateway() const { return vpn_gateway_; }
  const DnsManager& dns() const { return dns_; }

 private:
  // What set-up reads from its route dump.
  struct HostRoutes {
    address_v4 gateway;
    // The lowest metric among the main table's prefix-0 routes, if any.
    std::optional<std::uint32_t> best_default_metric;
  };
  // The VPN routes a suspension takes away.
  struct SuspendableRoutes {
    std::optional<RouteMessage> default_route;
    std::vector<RouteMessage> halves;
  };

  asio::awaitable<Result<std::uint32_t>> get_interface_index(std::string name);
  asio::awaitable<Result<HostRoutes>> get_current_gateway();
  asio::awaitable<Result<net::IpAddress>> resolve_server(net::Endpoint endpoint);
  asio::awaitable<Result<void>> add_server_host_route(net::IpAddress server, address_v4 gateway);
  asio::awaitable<Result<void>> add_full_tunnel_route(std::optional<std::uint32_t> host_default_metric);
  asio::awaitable<void> add_split_routes(std::vector<std::string> routes);
  // Adds and tracks the IPv6 block after the full tunnel's routes, unless the
  // server is reached over IPv6 (WARN) or the host has no IPv6 (DEBUG).
  // Failures are logged: the IPv4 tunnel stands without it.
  asio::awaitable<void> block_ipv6();
  // Whether the kernel holds any IPv6 route: none when IPv6 is disabled
  // in this namespace or absent from the kernel.
  asio::awaitable<NlResult<bool>> host_has_ipv6();
  // The IPv6 block on resume, for the current server: lifted (WARN) for an
  // IPv6 one; else, when it was never tried (every server so far was IPv6),
  // added as set-up does; else the tracked block re-added (an existing route
  // counts as success). Failures are logged.
  asio::awaitable<void> resume_ipv6_block();
  // Deletes the IPv6 block's routes of ours; the first failure.
  asio::awaitable<Result<void>> lift_ipv6_block();
  // The dumped routes of ours (is_ours) of one dump, in dump order.
  asio::awaitable<NlResult<std::vector<RouteMessage>>> ours_in(RouteStream dump);
  // The first dumped default route of ours (is_ours), and every dumped half
  // of ours.
  asio::awaitable<NlResult<SuspendableRoutes>> find_suspendable_routes();
  // The dumped routes of ours (is_ours) of each family, each dump's error
  // apart; IPv6 is dumped only when an IPv6 route is tracked.
  struct TrackedByFamily {
    NlResult<std::vector<RouteMessage>> ipv4;
    NlResult<std::vector<RouteMessage>> ipv6;
  };
  asio::awaitable<TrackedByFamily> collect_tracked_routes();
  bool tracks(const TrackedRoute& route) const;
  bool tracks_any_half() const;
  bool tracks_ipv6_block() const;
  // A default route or a half of ours is tracked.
  bool tracks_full_tunnel() const;
  // `route` is a client route (is_client_route: our protocol, main table)
  // with the VPN priority, matching a tracked entry.
  bool is_ours(const RouteMessage& route) const;
  // `route` through the VPN gateway on the TUN interface (index 0 when it is
  // unknown), with the VPN priority. Needs `vpn_gateway_`.
  RouteAdd via_vpn(const TrackedRoute& route) const;

  // Declared in release order: the destructor drops the handle first.
  std::shared_ptr<LoggedRouteClient> handle_;
  std::vector<TrackedRoute> tracked_routes_;
  std::string tun_name_;
  DnsManager dns_;
  std::optional<std::uint32_t> tun_index_;
  std::optional<address_v4> server_ip_;
  std::optional<address_v4> original_gateway_;
  std::optional<address_v4> vpn_gateway_;
  // The gateway set-up found, whatever the first server's family: later
  // servers' host routes go through it.
  std::optional<address_v4> setup_gateway_;
  // The current server's address is IPv6: blocking IPv6 would cut the
  // connection to it.
  bool server_is_ipv6_ = false;
  // The IPv6 block has been tried (block_ipv6 got past the server's
  // family), whatever came of it.
  bool ipv6_block_checked_ = false;
};

}  // namespace vantrel::platform
