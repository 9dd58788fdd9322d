#include "client/src/session/host_side.hpp"

#include "client/src/session/timings.hpp"
#include "client/src/session/tun_device_task.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "protocol/frame_format.hpp"

namespace vantrel::client {
namespace {
constexpr log::Target kLog("vantrel_client::session");

// The tunnel comes up either way; this says what a failed route set-up means
// for the user's traffic. A returned set-up error means no route into the
// tunnel was added: every error comes before the first one, or is the
// failure of the full tunnel's only one.
void warn_no_tunnel_route() { kLog.warn("No route leads into the tunnel: traffic does not go through the VPN"); }

// The interface's MTU: the server's, but never more than a Data frame
// carries, so that no packet the host sends can end the connection.
std::uint16_t interface_mtu(std::uint16_t announced) {
  constexpr auto kLimit = static_cast<std::uint16_t>(protocol::kMaxDataPlaintext);
  if (announced <= kLimit) return announced;
  kLog.warn("Server MTU {} is more than a frame carries — the interface gets MTU {}", announced, kLimit);
  return kLimit;
}
}  // namespace

net::IpAddress vpn_gateway_for(const net::IpAddress& assigned_ip) {
  auto bytes = assigned_ip.to_v4().to_bytes();
  bytes[3] = 1;
  return net::IpAddress(asio::ip::address_v4(bytes));
}

// The steps borrow the factories, the server configuration and the host
// side from the session, which awaits each at once.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

asio::awaitable<Result<NetworkState>> first_time_host_setup(const HostFactories& factories,
                                                            const ServerConfig& server_config, net::Endpoint endpoint) {
  auto device = factories.create_tun(server_config.assigned_ip, interface_mtu(server_config.mtu));
  if (!device) co_return std::unexpected(std::move(device.error()));
  std::string tun_name = device->name;
  kLog.info("✅ TUN device created ({})", tun_name);

  auto [inbound_tx, inbound_rx] = channel<IpPacket>(kPacketQueue);
  auto [outbound_tx, outbound_rx] = channel<IpPacket>(kPacketQueue);
  // Neither task is ever joined: they end when reading the interface ends.
  spawn(Runtime::current().strand(),
        tun_device_task(std::move(*device), std::move(inbound_rx), std::move(outbound_tx)));
  auto slot = std::make_shared<OutboundSlot>();
  spawn(Runtime::current().strand(), tun_relay_task(std::move(outbound_rx), slot));

  NetworkState state{std::nullopt, std::move(slot), std::move(inbound_tx)};
  auto routes_and_dns = setup_routes_and_dns(factories, std::move(endpoint), std::move(tun_name), server_config);
  auto manager = co_await std::move(routes_and_dns);
  if (manager) state.route_manager.emplace(std::move(*manager));
  co_return state;
}

asio::awaitable<std::optional<platform::RouteManager>> setup_routes_and_dns(const HostFactories& factories,
                                                                            net::Endpoint endpoint,
                                                                            std::string tun_name,
                                                                            const ServerConfig& server_config) {
  const net::IpAddress gateway = vpn_gateway_for(server_config.assigned_ip);
  auto manager = factories.create_route_manager(std::move(tun_name));
  if (!manager) {
    kLog.error("Failed to create RouteManager: {} — continuing without route management", manager.error());
    if (!server_config.routes.empty()) warn_no_tunnel_route();
    co_return std::nullopt;
  }
  // Routes come first: DNS addresses the link by the index they look up.
  if (!server_config.routes.empty()) {
    std::vector<std::string> routes = server_config.routes;
    auto setup = manager->setup_routes(std::move(endpoint), std::move(routes), gateway);
    auto r = co_await std::move(setup);
    if (!r) {
      kLog.error("Failed to setup VPN routes: {}", r.error());
      warn_no_tunnel_route();
    }
  }
  if (!server_config.dns_servers.empty()) {
    std::vector<net::IpAddress> servers = server_config.dns_servers;
    co_await manager->configure_dns(std::move(servers));
  }
  co_return std::move(*manager);
}

asio::awaitable<void> pass_head_step(NetworkState& state) {
  if (!state.route_manager) co_return;
  auto r = co_await state.route_manager->restore_server_route();
  if (!r) kLog.warn("Failed to restore server host route: {}", r.error());
}

asio::awaitable<void> reconnect_reuse_step(NetworkState& state, const ServerConfig& server_config,
                                           const net::Endpoint& endpoint) {
  kLog.info("Reconnected to {} — reusing existing TUN and routes", endpoint);
  if (!state.route_manager) co_return;
  // Before the default route comes back: it would take the connection to a
  // server that has no host route into the tunnel.
  if (auto followed = co_await state.route_manager->follow_server(endpoint); !followed) {
    kLog.warn("Failed to route {} outside the tunnel: {}", endpoint, followed.error());
  }
  // An existing route counts as resumed; any other failure is dropped too.
  (void)co_await state.route_manager->resume_default_route();
  if (!server_config.dns_servers.empty()) {
    std::vector<net::IpAddress> servers = server_config.dns_servers;
    co_await state.route_manager->configure_dns(std::move(servers));
  }
}

asio::awaitable<void> suspend_step(NetworkState& state) {
  if (!state.route_manager) co_return;
  (void)co_await state.route_manager->suspend_default_route();
  co_await state.route_manager->restore_dns();
  kLog.info("Default route and DNS suspended — traffic takes the host's own routes until the tunnel is back");
}

asio::awaitable<void> cleanup_routes_and_dns(std::optional<NetworkState>& state) {
  if (!state) co_return;
  kLog.info("Cleaning up VPN routes and DNS...");
  if (!state->route_manager) co_return;
  // Routes first: each DNS step may wait out its bound on a hung resolver,
  // and a service manager's stop timeout must not find the routes in place.
  // What could not be removed stays tracked; dropping the manager warns.
  (void)co_await state->route_manager->restore_routes();
  co_await state->route_manager->restore_dns();
}

// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

asio::awaitable<void> tun_relay_task(Receiver<IpPacket> outbound_rx, std::shared_ptr<OutboundSlot> outbound_slot) {
  while (auto packet = co_await outbound_rx.receive()) {
    // One lock for every packet already waiting: only try_send runs under it,
    // so the lock is never held across a wait.
    auto slot = co_await outbound_slot->lock();
    for (;;) {
      // Never waits: a full or closed queue, or no connection, drops it.
      if (*slot) (void)(*slot)->try_send(std::move(*packet));
      auto more = outbound_rx.try_receive();
      if (!more) break;
      packet = std::move(*more);
    }
  }
}

}  // namespace vantrel::client
