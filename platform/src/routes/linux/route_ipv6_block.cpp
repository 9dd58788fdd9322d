// The IPv6 block of the full tunnel: the tunnel carries IPv4 only, so while
// its routes are in place every off-link IPv6 destination is made
// unreachable (kIpv6Block). Connections then fail at once and applications
// fall back to IPv4, instead of going around the VPN. The block follows the
// IPv4 default route: added after it at set-up and on resume, deleted with
// it on suspend and at removal. It also follows the server: while that is
// reached over IPv6, the block would cut the client off from it and stays
// away.
#include <cerrno>

#include <fmt/format.h>

#include "common/log.hpp"
#include "platform/src/routes/linux/route_manager.hpp"

namespace vantrel::platform {
namespace {
constexpr log::Target kLog("vantrel_platform::routes::linux");

UnreachableRoute unreachable(const TrackedRoute& half) {
  return UnreachableRoute{.destination = half.destination.to_v6(), .prefix_len = half.prefix_len};
}

void warn_server_over_ipv6() {
  kLog.warn(
      "IPv6 is not blocked: the server is reached over IPv6, which the block would cut off — IPv6 traffic "
      "bypasses the VPN");
}

void warn_not_blocked(const TrackedRoute& half, const NetlinkError& error) {
  kLog.warn("Failed to block IPv6 {}/{}: {} — IPv6 traffic may bypass the VPN", half.destination.to_string(),
            half.prefix_len, error.diagnostic());
}
}  // namespace

asio::awaitable<NlResult<bool>> RouteManager::host_has_ipv6() {
  // Disabled in the namespace, IPv6 has no route at all, not even the
  // loopback's; a kernel without it answers with other families only.
  auto dump = co_await handle_->dump_ipv6_routes();
  auto first = co_await dump.next();
  if (!first) co_return std::unexpected(std::move(first.error()));
  co_return first->has_value();
}

asio::awaitable<void> RouteManager::block_ipv6() {
  if (server_is_ipv6_) {
    warn_server_over_ipv6();
    co_return;
  }
  ipv6_block_checked_ = true;
  auto present = co_await host_has_ipv6();
  if (!present) {
    kLog.warn("IPv6 is not blocked: {} — IPv6 traffic may bypass the VPN", present.error().diagnostic());
    co_return;
  }
  if (!*present) {
    kLog.debug("No IPv6 on this host — nothing to block");
    co_return;
  }
  bool blocked = true;
  for (const TrackedRoute& half : kIpv6Block) {
    auto added = co_await handle_->add_unreachable_route(unreachable(half));
    if (added) {
      tracked_routes_.push_back(half);
      continue;
    }
    if (added.error().code() == -EAFNOSUPPORT) {
      kLog.debug("No IPv6 on this host — nothing to block");
      co_return;
    }
    warn_not_blocked(half, added.error());
    blocked = false;
  }
  if (blocked) kLog.info("IPv6 blocked while the tunnel is up — the tunnel carries IPv4 only");
}

asio::awaitable<void> RouteManager::resume_ipv6_block() {
  if (server_is_ipv6_) {
    // Suspension lifted it already; this makes sure, should that have failed.
    auto lifted = co_await lift_ipv6_block();
    if (!lifted) kLog.warn("{}", lifted.error());
    warn_server_over_ipv6();
    co_return;
  }
  // Every server so far was reached over IPv6: the block was never tried.
  if (!ipv6_block_checked_) co_return co_await block_ipv6();
  for (const TrackedRoute& half : kIpv6Block) {
    if (!tracks(half)) continue;
    auto added = co_await handle_->add_unreachable_route(unreachable(half));
    if (!added && !is_already_exists(added.error())) warn_not_blocked(half, added.error());
  }
}

asio::awaitable<Result<void>> RouteManager::lift_ipv6_block() {
  if (!tracks_ipv6_block()) co_return ok();
  auto dump = co_await handle_->dump_ipv6_routes();
  auto found = co_await ours_in(std::move(dump));
  if (!found) co_return std::unexpected(found.error().to_error());
  std::optional<Error> failed;
  for (RouteMessage& route : *found) {
    auto deleted = co_await handle_->delete_route(std::move(route));
    if (!deleted && !failed) {
      failed = Error(fmt::format("Failed to lift the IPv6 block: {}", deleted.error().diagnostic()));
    }
  }
  if (failed) co_return std::unexpected(std::move(*failed));
  co_return ok();
}

}  // namespace vantrel::platform
