/*
 * Builds systemd-resolved manager calls on a D-Bus connection. Each public method packs its
 * arguments into typed D-Bus values and passes them to `call`, which addresses the resolve1
 * manager and keeps only success or the connection's error.
 */
#include "platform/src/dns/linux/resolve1.hpp"

#include <sys/socket.h>

namespace vantrel::platform {
namespace {

// One SetLinkDNS entry: the address family and the address in network order.
dbus::Value link_dns_entry(const boost::asio::ip::address& server) {
  // The element signature is given up front; the bytes follow, 4 for IPv4 and 16 for IPv6.
  dbus::Array bytes{"y", {}};
  if (server.is_v4()) {
    for (auto b : server.to_v4().to_bytes()) bytes.items.emplace_back(std::uint8_t{b});
    return dbus::Struct{{std::int32_t{AF_INET}, std::move(bytes)}};
  }
  for (auto b : server.to_v6().to_bytes()) bytes.items.emplace_back(std::uint8_t{b});
  return dbus::Struct{{std::int32_t{AF_INET6}, std::move(bytes)}};
}

}  // namespace

// The lists are read before the first suspension.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
asio::awaitable<Result<void>> Resolve1ManagerProxy::set_link_dns(std::int32_t ifindex,
                                                                 const std::vector<boost::asio::ip::address>& servers) {
  // Each server becomes one (family, bytes) struct; an empty server list sends an empty array of
  // this type.
  dbus::Array entries{"(iay)", {}};
  for (const auto& s : servers) entries.items.push_back(link_dns_entry(s));
  // Argument order is the link index, then the array.
  std::vector<dbus::Value> args{ifindex, std::move(entries)};
  co_return co_await call("SetLinkDNS", std::move(args));
}

asio::awaitable<Result<void>> Resolve1ManagerProxy::set_link_domains(
    std::int32_t ifindex, const std::vector<std::pair<std::string, bool>>& domains) {
  dbus::Array entries{"(sb)", {}};
  // Each pair becomes a (name, routing-only) struct; {".", true} makes the root a routing-only
  // domain.
  for (const auto& [name, routing_only] : domains) entries.items.push_back(dbus::Struct{{name, routing_only}});
  std::vector<dbus::Value> args{ifindex, std::move(entries)};
  co_return co_await call("SetLinkDomains", std::move(args));
}
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

asio::awaitable<Result<void>> Resolve1ManagerProxy::revert_link(std::int32_t ifindex) {
  std::vector<dbus::Value> args{ifindex};
  co_return co_await call("RevertLink", std::move(args));
}

asio::awaitable<Result<void>> Resolve1ManagerProxy::call(const char* member, std::vector<dbus::Value> args) {
  dbus::MethodCall request{.destination = kResolve1Destination,
                           .path = kResolve1Path,
                           .interface = kResolve1Interface,
                           .member = member,
                           .args = std::move(args)};
  auto reply = co_await connection_->call(std::move(request));
  // The reply body is dropped: only whether the call failed matters here.
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return ok();
}

Result<Resolve1ManagerProxy> new_resolve1_proxy(dbus::Connection& connection) {
  // A closed connection is refused here, so no proxy is built on one.
  if (!connection.is_open()) return fail("D-Bus connection closed");
  return Resolve1ManagerProxy(connection);
}

}  // namespace vantrel::platform
