// The session's work on the host: the TUN interface with its tasks, the
// relay into the current connection's queue, routes and DNS.
//
// Created once, on the first successful handshake, and kept across
// reconnections. Per pass and per connection it is touched in this order:
//  1. the head of each pass: the server host route is put back if missing;
//  2. the first success: TUN, channels and tasks, then routes, then DNS;
//     a later success: the default route is resumed and DNS configured again;
//  3. the end of each connection: the queue's sender is dropped, the default
//     route suspended and DNS reverted;
//  4. the end of the session: the tracked routes are removed, then DNS reverted.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "client/src/connection/server_config.hpp"
#include "common/asio.hpp"
#include "common/async_mutex.hpp"
#include "common/bytes.hpp"
#include "common/channel.hpp"
#include "common/error.hpp"
#include "common/net.hpp"
#include "platform/src/routes/linux/route_manager.hpp"
#include "platform/src/tun/tun_device.hpp"

namespace vantrel::client {

// Holds the current connection's queue sender; empty between connections.
// The relay locks it once for the packets waiting at a wake-up and never
// waits while holding it.
using OutboundSlot = AsyncLocked<std::optional<Sender<IpPacket>>>;

// What the host side is built from; tests put fakes here.
struct HostFactories {
  std::function<Result<platform::TunDevice>(const net::IpAddress&, std::uint16_t)> create_tun =
      platform::create_tun_device;
  std::function<Result<platform::RouteManager>(std::string)> create_route_manager = platform::RouteManager::create;
};

// What the session keeps across reconnections once the TUN interface exists.
struct NetworkState {
  // Absent when the route manager could not be created: the tunnel then runs
  // without route and DNS changes.
  std::optional<platform::RouteManager> route_manager;
  std::shared_ptr<OutboundSlot> outbound_slot;
  Sender<IpPacket> inbound_tx;
};

// TUN interface, packet channels, device and relay tasks, routes and DNS.
// Fails only when the TUN interface cannot be created; nothing is left then.
asio::awaitable<Result<NetworkState>> first_time_host_setup(const HostFactories& factories,
                                                            const ServerConfig& server_config, net::Endpoint endpoint);

// The route manager for a new TUN interface, with routes and DNS set up;
// absent when it cannot be created. Never fails: errors are logged.
asio::awaitable<std::optional<platform::RouteManager>> setup_routes_and_dns(const HostFactories& factories,
                                                                            net::Endpoint endpoint,
                                                                            std::string tun_name,
                                                                            const ServerConfig& server_config);

// Before every pass: puts the server host route back when it vanished.
asio::awaitable<void> pass_head_step(NetworkState& state);
// After a successful reconnection: points the server host route and the
// IPv6 block at the new connection's server, resumes the default route and
// configures DNS.
asio::awaitable<void> reconnect_reuse_step(NetworkState& state, const ServerConfig& server_config,
                                           const net::Endpoint& endpoint);
// At the end of each connection: suspends the default route, reverts DNS.
asio::awaitable<void> suspend_step(NetworkState& state);
// At the end of the session: the tracked routes, then DNS; the routes first
// so that a hung resolver cannot keep them in place.
asio::awaitable<void> cleanup_routes_and_dns(std::optional<NetworkState>& state);

// Moves packets read from the TUN interface into the current connection's
// queue without ever waiting on it: a full queue or no connection drops the
// packet. Ends when the outbound channel closes.
asio::awaitable<void> tun_relay_task(Receiver<IpPacket> outbound_rx, std::shared_ptr<OutboundSlot> outbound_slot);

// The gateway inside the tunnel: a.b.c.1 for the assigned a.b.c.d.
net::IpAddress vpn_gateway_for(const net::IpAddress& assigned_ip);

}  // namespace vantrel::client
