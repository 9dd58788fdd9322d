/*
 * Sweeps routes a previous run left behind. Each family's table is dumped in full and the entries
 * is_client_route accepts are collected. Both dumps finish before the first delete, and the
 * deletes then go one by one through a LoggedRouteClient, so every request also gets its logged
 * line. A failed dump of one family does not stop the other family's deletes, and the error is
 * returned only afterwards. The overload without a client first opens the netlink connection
 * itself.
 */
#include "platform/src/routes/linux/route_sweep.hpp"

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "platform/src/routes/linux/logged_route_client.hpp"
#include "platform/src/routes/linux/netlink_client.hpp"

namespace vantrel::platform {
namespace {
constexpr log::Target kLog("vantrel_platform::routes::linux");

// Reads the dump to its end, where an empty optional marks the finish. A read error discards
// everything gathered so far.
asio::awaitable<NlResult<std::vector<RouteMessage>>> leftovers_in(RouteStream dump) {
  std::vector<RouteMessage> found;
  for (;;) {
    auto route = co_await dump.next();
    if (!route) co_return std::unexpected(std::move(route.error()));
    if (!*route) co_return found;
    if (is_client_route(**route)) found.push_back(std::move(**route));
  }
}

// Deletes each route with its WARN line; a failure does not stop the rest.
asio::awaitable<void> remove_each(std::shared_ptr<LoggedRouteClient> client, std::vector<RouteMessage> found) {
  for (RouteMessage& route : found) {
    const std::string named = describe_route(route, interface_name);
    auto deleted = co_await client->delete_route(std::move(route));
    if (deleted) {
      kLog.warn("Removed a route left by an earlier run that did not stop cleanly: {}", named);
    } else {
      kLog.warn("Failed to remove a route left by an earlier run ({}): {}", named, deleted.error().diagnostic());
    }
  }
}
}  // namespace

asio::awaitable<Result<void>> remove_leftover_routes(std::shared_ptr<RouteClient> client) {
  const auto logged = std::make_shared<LoggedRouteClient>(std::move(client));
  // Labels each logged request below with "sweep", as the "Route delete (sweep)" lines show. The
  // handle lives until return.
  const auto operation = logged->operation("sweep");
  auto ipv4_dump = co_await logged->dump_routes();
  auto ipv4 = co_await leftovers_in(std::move(ipv4_dump));
  auto ipv6_dump = co_await logged->dump_ipv6_routes();
  auto ipv6 = co_await leftovers_in(std::move(ipv6_dump));
  // A kernel built without IPv6 may refuse the family outright.
  if (!ipv6 && ipv6.error().code() == -EAFNOSUPPORT) ipv6 = std::vector<RouteMessage>{};

  // Each family on its own: a failed dump of one leaves the other's
  // leftovers no less in the way.
  if (ipv4) co_await remove_each(logged, std::move(*ipv4));
  if (ipv6) co_await remove_each(logged, std::move(*ipv6));
  // Returned only after both families' deletes; when both dumps fail, the IPv4 error is the one
  // returned.
  if (!ipv4) co_return std::unexpected(ipv4.error().to_error());
  if (!ipv6) co_return std::unexpected(ipv6.error().to_error());
  co_return ok();
}

asio::awaitable<Result<void>> remove_leftover_routes() {
  auto client = NetlinkRouteClient::open();
  if (!client) co_return std::unexpected(std::move(client.error()).context("Failed to create netlink connection"));
  co_return co_await remove_leftover_routes(std::move(*client));
}

}  // namespace vantrel::platform
