// What a run that did not stop cleanly (SIGKILL, a crash) left in the
// routing tables. Every route the manager adds carries VPN_ROUTE_PROTOCOL;
// the routes through the run's TUN interface went with the interface, but
// the server host route and the IPv6 block stay, and would stand in a later
// run's way: an existing host route is neither tracked nor removed, and one
// through a gateway that has since changed leads nowhere.
//
// Sweep only while holding the instance lock of this network namespace: a
// running instance's routes carry the same protocol.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "common/asio.hpp"
#include "common/error.hpp"
#include "platform/src/routes/linux/route_client.hpp"

namespace vantrel::platform {

// Whether a dumped route is one this program added: it carries
// VPN_ROUTE_PROTOCOL, whatever its family, table, type or priority.
bool is_leftover_route(const RouteMessage& route);

// Deletes every IPv4 and IPv6 route of every table that is_leftover_route
// picks, each logged as WARN "Removed a route left by an earlier run that did
// not stop cleanly: {}" (the route as describe_route names it); a failed
// delete is logged as WARN and the next follows. Decided from complete dumps
// taken before the first delete; a dump's error is returned and nothing is
// deleted.
asio::awaitable<Result<void>> remove_leftover_routes(std::shared_ptr<RouteClient> client);

// The same over a new netlink connection, which fails with "Failed to create
// netlink connection" over the OS error. Must run inside the runtime.
asio::awaitable<Result<void>> remove_leftover_routes();

}  // namespace vantrel::platform
