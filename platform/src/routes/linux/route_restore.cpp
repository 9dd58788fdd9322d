// Suspend, resume, re-add and removal: what the session does with the routes
// after set-up. Each operation works on the fields set-up recorded.
#include <algorithm>

#include <fmt/format.h>

#include "common/log.hpp"
#include "platform/src/routes/linux/route_manager.hpp"

namespace vantrel::platform {
namespace {
constexpr log::Target kLog("vantrel_platform::routes::linux");

// Deletes each route; a failure is logged and the next follows.
asio::awaitable<void> delete_each(std::shared_ptr<RouteClient> client, std::vector<RouteMessage> routes) {
  for (RouteMessage& route : routes) {
    auto deleted = co_await client->delete_route(std::move(route));
    if (!deleted) kLog.warn("Failed to delete tracked route: {}", deleted.error().diagnostic());
  }
}
}  // namespace

bool RouteManager::tracks(const TrackedRoute& route) const {
  return std::ranges::find(tracked_routes_, route) != tracked_routes_.end();
}

bool RouteManager::tracks_any_half() const {
  return std::ranges::any_of(kDefaultHalves, [this](const TrackedRoute& half) { return tracks(half); });
}

bool RouteManager::tracks_ipv6_block() const {
  return std::ranges::any_of(kIpv6Block, [this](const TrackedRoute& half) { return tracks(half); });
}

bool RouteManager::tracks_full_tunnel() const { return tracks(kVpnDefaultRoute) || tracks_any_half(); }

bool RouteManager::is_ours(const RouteMessage& route) const {
  if (!is_client_route(route) || !has_vpn_priority(route)) return false;
  const auto key = route_key(route);
  return key && tracks(*key);
}

RouteAdd RouteManager::via_vpn(const TrackedRoute& route) const {
  return RouteAdd{.destination = route.destination.to_v4(),
                  .prefix_len = route.prefix_len,
                  .gateway = *vpn_gateway_,
                  .oif = tun_index_.value_or(0),
                  .priority = VPN_ROUTE_PRIORITY};
}

asio::awaitable<Result<void>> RouteManager::restore_server_route() {
  if (!server_ip_ || !original_gateway_) co_return ok();
  const auto operation = handle_->operation("re-add");
  auto added = co_await handle_->add_route(RouteAdd{
      .destination = *server_ip_, .prefix_len = 32, .gateway = *original_gateway_, .priority = VPN_ROUTE_PRIORITY});
  if (added) {
    kLog.info("Re-added server host route {}/32 via {} (was removed on suspend)", server_ip_->to_string(),
              original_gateway_->to_string());
  } else if (!is_already_exists(added.error())) {
    co_return fail(fmt::format("Failed to re-add server route: {}", added.error().message()));
  }
  // Never tracked here: removal stays with what set-up tracked.
  co_return ok();
}

asio::awaitable<NlResult<RouteManager::SuspendableRoutes>> RouteManager::find_suspendable_routes() {
  // Without halves the dump is left at the default route; the stream is
  // dropped on return, before any further request.
  const bool halves = tracks_any_half();
  SuspendableRoutes found;
  auto dump = co_await handle_->dump_routes();
  for (;;) {
    auto route = co_await dump.next();
    if (!route) co_return std::unexpected(std::move(route.error()));
    if (!*route) co_return found;
    if (!is_ours(**route)) continue;
    if ((*route)->dst_len() == 0 && !found.default_route) {
      found.default_route = std::move(**route);
      if (!halves) co_return found;
    } else if ((*route)->dst_len() == 1) {
      found.halves.push_back(std::move(**route));
    }
  }
}

asio::awaitable<Result<void>> RouteManager::suspend_default_route() {
  if (!tracks_full_tunnel()) co_return ok();
  const auto operation = handle_->operation("suspend");
  // Every route is tried, so that a failure leaves as little as possible
  // pointing into the dead tunnel; the first failure is returned. The IPv6
  // block is lifted whatever became of the IPv4 routes.
  std::optional<Error> failed;
  auto found = co_await find_suspendable_routes();
  if (!found) {
    failed = found.error().to_error();
  } else {
    for (RouteMessage& half : found->halves) {
      auto deleted = co_await handle_->delete_route(std::move(half));
      if (!deleted && !failed) {
        failed = Error(fmt::format("Failed to suspend VPN default route: {}", deleted.error().diagnostic()));
      }
    }
    bool default_deleted = false;
    if (found->default_route) {
      auto deleted = co_await handle_->delete_route(std::move(*found->default_route));
      default_deleted = deleted.has_value();
      if (!deleted) {
        // The default route's failure is the one returned.
        failed = Error(fmt::format("Failed to suspend VPN default route: {}", deleted.error().diagnostic()));
      }
    }
    if (default_deleted || (!failed && !found->halves.empty())) {
      kLog.info("VPN default route suspended — traffic takes the host's own default route during reconnect");
    }
  }
  auto lifted = co_await lift_ipv6_block();
  if (!lifted && !failed) failed = std::move(lifted.error());
  if (failed) co_return std::unexpected(std::move(*failed));
  co_return ok();
}

asio::awaitable<Result<void>> RouteManager::resume_default_route() {
  if (!vpn_gateway_ || !tracks_full_tunnel()) co_return ok();
  const auto operation = handle_->operation("resume");
  std::optional<Error> failed;
  bool restored = false;
  if (tracks(kVpnDefaultRoute)) {
    auto added = co_await handle_->add_route(via_vpn(kVpnDefaultRoute));
    if (added) {
      restored = true;
    } else if (!is_already_exists(added.error())) {
      failed = Error(fmt::format("Failed to resume VPN default route: {}", added.error().message()));
    }
  }
  for (const TrackedRoute& half : kDefaultHalves) {
    if (!tracks(half)) continue;
    auto half_added = co_await handle_->add_route(via_vpn(half));
    // Beside a default route of ours the halves only back it up.
    if (half_added && !tracks(kVpnDefaultRoute)) restored = true;
    if (!half_added && !is_already_exists(half_added.error()) && !failed) {
      failed = Error(fmt::format("Failed to resume VPN default route: {}", half_added.error().message()));
    }
  }
  if (restored) kLog.info("VPN default route restored after reconnect");
  co_await resume_ipv6_block();
  if (failed) co_return std::unexpected(std::move(*failed));
  co_return ok();
}

asio::awaitable<NlResult<std::vector<RouteMessage>>> RouteManager::ours_in(RouteStream dump) {
  std::vector<RouteMessage> chosen;
  for (;;) {
    auto route = co_await dump.next();
    if (!route) co_return std::unexpected(std::move(route.error()));
    if (!*route) co_return chosen;
    if (is_ours(**route)) chosen.push_back(std::move(**route));
  }
}

asio::awaitable<RouteManager::TrackedByFamily> RouteManager::collect_tracked_routes() {
  TrackedByFamily found{.ipv4 = std::vector<RouteMessage>{}, .ipv6 = std::vector<RouteMessage>{}};
  auto ipv4_dump = co_await handle_->dump_routes();
  found.ipv4 = co_await ours_in(std::move(ipv4_dump));
  if (tracks_ipv6_block()) {
    auto ipv6_dump = co_await handle_->dump_ipv6_routes();
    found.ipv6 = co_await ours_in(std::move(ipv6_dump));
  }
  co_return found;
}

asio::awaitable<Result<void>> RouteManager::restore_routes() {
  kLog.info("Removing {} tracked VPN routes...", tracked_routes_.size());
  if (tracked_routes_.empty()) co_return ok();
  const auto operation = handle_->operation("removal");
  // Decided from complete dumps taken before the first delete, so the
  // deletes cannot disturb them.
  auto found = co_await collect_tracked_routes();
  if (found.ipv4) co_await delete_each(handle_, std::move(*found.ipv4));
  if (found.ipv6) co_await delete_each(handle_, std::move(*found.ipv6));
  // A family whose dump failed keeps its entries, for a later try or the
  // drop warning.
  std::erase_if(tracked_routes_, [&](const TrackedRoute& route) {
    return route.destination.is_v4() ? found.ipv4.has_value() : found.ipv6.has_value();
  });
  if (!found.ipv4) co_return std::unexpected(found.ipv4.error().to_error());
  if (!found.ipv6) co_return std::unexpected(found.ipv6.error().to_error());
  kLog.info("✅ VPN routes removed");
  co_return ok();
}

}  // namespace vantrel::platform
