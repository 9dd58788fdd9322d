// What a run that did not stop cleanly (SIGKILL, a crash) left in the
// routing tables. Every route the manager adds carries VPN_ROUTE_PROTOCOL in
// the main table; the routes through the run's TUN interface went with the
// interface, but the server host route and the IPv6 block stay, and would
// stand in a later run's way: an existing host route is neither tracked nor
// removed, and one through a gateway that has since changed leads nowhere.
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

// Deletes every IPv4 and IPv6 route that is_client_route picks (a route of
// our protocol in another table is not ours), each logged as WARN "Removed a
// route left by an earlier run that did not stop cleanly: {}" (the route as
// describe_route names it); a failed delete is logged as WARN and the next
// follows. Each family is decided from a complete dump taken before its
// first delete. A family whose dump fails is left as it is and the error
// returned, once the other family is swept; a kernel that refuses IPv6
// outright has nothing to sweep there.
asio::awaitable<Result<void>> remove_leftover_routes(std::shared_ptr<RouteClient> client);

// The same over a new netlink connection, which fails with "Failed to create
// netlink connection" over the OS error. Must run inside the runtime.
asio::awaitable<Result<void>> remove_leftover_routes();

}  // namespace vantrel::platform
