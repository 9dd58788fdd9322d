// Suspend, resume, re-add and removal: what the session does with the routes
// after set-up. Each operation works on the fields set-up recorded.
#include <algorithm>

#include <fmt/format.h>

#include "common/log.hpp"
#include "platform/src/routes/linux/route_manager.hpp"

namespace vantrel::platform {
namespace {
constexpr log::Target kLog("vantrel_platform::routes::linux");
const TrackedRoute kDefaultRoute{address_v4::any(), 0};
}  // namespace

bool RouteManager::tracks_default_route() const {
  return std::ranges::find(tracked_routes_, kDefaultRoute) != tracked_routes_.end();
}

asio::awaitable<Result<void>> RouteManager::restore_server_route() {
  if (!server_ip_ || !original_gateway_) co_return Result<void>{};
  auto added = co_await handle_->add_route(RouteAdd{*server_ip_, 32, *original_gateway_, std::nullopt, VPN_ROUTE_PRIORITY});
  if (added) {
    kLog.info("Re-added server host route {}/32 via {} (was removed on suspend)", server_ip_->to_string(),
              original_gateway_->to_string());
  } else if (!is_already_exists(added.error())) {
    co_return fail(fmt::format("Failed to re-add server route: {}", added.error().message()));
  }
  // Never tracked here: removal stays with what set-up tracked.
  co_return Result<void>{};
}

asio::awaitable<NlResult<std::optional<RouteMessage>>> RouteManager::find_vpn_default_route() {
  // The stream is dropped on return, before any further request.
  auto dump = co_await handle_->dump_routes();
  for (;;) {
    auto route = co_await dump.next();
    if (!route || !*route) co_return route;
    if ((*route)->dst_len() == 0 && has_vpn_priority(**route)) co_return route;
  }
}

asio::awaitable<Result<void>> RouteManager::suspend_default_route() {
  if (!tracks_default_route()) co_return Result<void>{};
  auto found = co_await find_vpn_default_route();
  if (!found) co_return std::unexpected(found.error().to_error());
  if (!*found) co_return Result<void>{};
  auto deleted = co_await handle_->delete_route(std::move(**found));
  if (!deleted) co_return fail(fmt::format("Failed to suspend VPN default route: {}", deleted.error().diagnostic()));
  kLog.info("VPN default route suspended — traffic falls to WiFi during reconnect");
  co_return Result<void>{};
}

asio::awaitable<Result<void>> RouteManager::resume_default_route() {
  if (!vpn_gateway_ || !tracks_default_route()) co_return Result<void>{};
  auto added = co_await handle_->add_route(
      RouteAdd{address_v4::any(), 0, *vpn_gateway_, tun_index_.value_or(0), VPN_ROUTE_PRIORITY});
  if (added) {
    kLog.info("VPN default route restored after reconnect");
  } else if (!is_already_exists(added.error())) {
    co_return fail(fmt::format("Failed to resume VPN default route: {}", added.error().message()));
  }
  co_return Result<void>{};
}

asio::awaitable<NlResult<std::vector<RouteMessage>>> RouteManager::collect_tracked_routes() {
  std::vector<RouteMessage> chosen;
  auto dump = co_await handle_->dump_routes();
  for (;;) {
    auto route = co_await dump.next();
    if (!route) co_return std::unexpected(std::move(route.error()));
    if (!*route) co_return chosen;
    const auto key = route_key(**route);
    if (key && has_vpn_priority(**route) && std::ranges::find(tracked_routes_, *key) != tracked_routes_.end()) {
      chosen.push_back(std::move(**route));
    }
  }
}

asio::awaitable<Result<void>> RouteManager::restore_routes() {
  kLog.info("Removing {} tracked VPN routes...", tracked_routes_.size());
  if (tracked_routes_.empty()) co_return Result<void>{};
  // Decided from one complete dump, so the deletes cannot disturb it.
  auto chosen = co_await collect_tracked_routes();
  if (!chosen) co_return std::unexpected(chosen.error().to_error());
  for (RouteMessage& route : *chosen) {
    auto deleted = co_await handle_->delete_route(std::move(route));
    if (!deleted) kLog.warn("Failed to delete tracked route: {}", deleted.error().diagnostic());
  }
  tracked_routes_.clear();
  kLog.info("✅ VPN routes removed");
  co_return Result<void>{};
}

}  // namespace vantrel::platform
