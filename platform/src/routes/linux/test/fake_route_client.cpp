#include "platform/src/routes/linux/test/fake_route_client.hpp"

#include <cerrno>
#include <cstring>

namespace vantrel::platform::testing {
namespace {

// Copies the value in host byte order, which is how netlink carries u32 attributes; on a
// little-endian host, table 254 becomes FE 00 00 00.
std::vector<std::uint8_t> bytes_of(std::uint32_t v) {
  std::vector<std::uint8_t> out(4);
  std::memcpy(out.data(), &v, 4);
  return out;
}

// Network-order address bytes: 16 for IPv6, 4 for IPv4.
std::vector<std::uint8_t> bytes_of(const boost::asio::ip::address& a) {
  if (a.is_v6()) {
    auto b = a.to_v6().to_bytes();
    return {b.begin(), b.end()};
  }
  auto b = a.to_v4().to_bytes();
  return {b.begin(), b.end()};
}

// What makes two routes the same route for an add with NLM_F_EXCL.
bool same_slot(const RouteMessage& a, const RouteMessage& b) {
  // A missing RTA_PRIORITY counts as 0, so a route with explicit priority 0 and one with none
  // share a slot and the second add fails.
  return route_key(a) == route_key(b) && a.header().rtm_tos == b.header().rtm_tos &&
         a.header().rtm_table == b.header().rtm_table &&
         a.first_u32(RTA_PRIORITY).value_or(0) == b.first_u32(RTA_PRIORITY).value_or(0);
}

}  // namespace

RouteMessage make_dumped_route(const DumpedRoute& r) {
  rtmsg h{};
  h.rtm_family = r.destination.is_v6() ? AF_INET6 : AF_INET;
  h.rtm_dst_len = r.prefix_len;
  // rtm_table holds only 8 bits, so table 1000 goes out as RT_TABLE_COMPAT (252) in the header,
  // while RTA_TABLE keeps the full 1000.
  h.rtm_table = r.table < 256 ? static_cast<std::uint8_t>(r.table) : static_cast<std::uint8_t>(RT_TABLE_COMPAT);
  h.rtm_protocol = r.protocol;
  h.rtm_scope = RT_SCOPE_UNIVERSE;
  h.rtm_type = r.type;
  h.rtm_tos = r.tos;
  std::vector<RouteAttr> attrs{{RTA_TABLE, bytes_of(r.table)}};
  // A default route carries no RTA_DST, as the kernel dumps it.
  if (r.prefix_len != 0) attrs.push_back({RTA_DST, bytes_of(r.destination)});
  if (r.priority) attrs.push_back({RTA_PRIORITY, bytes_of(*r.priority)});
  if (r.gateway) attrs.push_back({RTA_GATEWAY, bytes_of(*r.gateway)});
  if (r.oif) attrs.push_back({RTA_OIF, bytes_of(*r.oif)});
  return RouteMessage::build(h, attrs);
}

void FakeRouteClient::set_link(std::string name, std::uint32_t index) {
  std::lock_guard l(mu_);
  links_[std::move(name)] = index;
}

void FakeRouteClient::put_route(RouteMessage route) {
  std::lock_guard l(mu_);
  routes_.push_back(std::move(route));
}

void FakeRouteClient::set_injector(Injector inject) {
  std::lock_guard l(mu_);
  inject_ = std::move(inject);
}

std::vector<RouteMessage> FakeRouteClient::routes() const {
  std::lock_guard l(mu_);
  return routes_;
}

std::vector<FakeRouteClient::Call> FakeRouteClient::calls() const {
  std::lock_guard l(mu_);
  return calls_;
}

// The injector is copied under the lock but called after it is released. That way an injector may
// call calls() or routes() without deadlocking on the non-recursive mutex. A call is recorded even
// when it is made to fail.
std::optional<NetlinkError> FakeRouteClient::record(Call call) {
  Injector inject;
  {
    std::lock_guard l(mu_);
    calls_.push_back(call);
    inject = inject_;
  }
  return inject ? inject(call) : std::nullopt;
}

// An unknown name is a successful empty result, not an error.
asio::awaitable<NlResult<std::optional<std::uint32_t>>> FakeRouteClient::link_index(std::string name) {
  if (auto e = record(Call{.op = Op::LinkIndex, .link = name})) co_return std::unexpected(*e);
  std::lock_guard l(mu_);
  auto it = links_.find(name);
  if (it == links_.end()) co_return std::optional<std::uint32_t>{};
  co_return it->second;
}

asio::awaitable<RouteStream> FakeRouteClient::dump(Op op, std::uint8_t family) {
  auto ends = reply_channel();
  if (auto e = record(Call{.op = op})) {
    (void)ends.first.try_send(std::unexpected(*e));
  } else {
    // Both families, as a kernel without IPv6 sends them: the stream keeps
    // its own.
    for (const RouteMessage& r : routes()) {
      (void)ends.first.try_send(std::optional<NlMessage>(NlMessage{RTM_NEWROUTE, NLM_F_MULTI, r.payload()}));
    }
    (void)ends.first.try_send(std::optional<NlMessage>{});
  }
  co_return RouteStream(std::move(ends.second), family);
}

asio::awaitable<RouteStream> FakeRouteClient::dump_routes() { return dump(Op::Dump, AF_INET); }

asio::awaitable<RouteStream> FakeRouteClient::dump_ipv6_routes() { return dump(Op::DumpIpv6, AF_INET6); }

// The scan stops at the first matching slot and returns -EEXIST with the table unchanged.
// Otherwise the route is appended, so later dumps list it last.
NlResult<void> FakeRouteClient::store(RouteMessage body) {
  std::lock_guard l(mu_);
  for (const RouteMessage& r : routes_) {
    if (same_slot(r, body)) return std::unexpected(NetlinkError::reply(-EEXIST));
  }
  routes_.push_back(std::move(body));
  return {};
}

asio::awaitable<NlResult<void>> FakeRouteClient::add_route(RouteAdd route) {
  if (auto e = record(Call{.op = Op::Add, .add = route})) co_return std::unexpected(*e);
  co_return store(route_add_body(route));
}

asio::awaitable<NlResult<void>> FakeRouteClient::add_unreachable_route(UnreachableRoute route) {
  if (auto e = record(Call{.op = Op::AddUnreachable, .unreachable = route})) co_return std::unexpected(*e);
  co_return store(unreachable_route_body(route));
}

asio::awaitable<NlResult<void>> FakeRouteClient::delete_route(RouteMessage route) {
  if (auto e = record(Call{.op = Op::Delete, .route = route})) co_return std::unexpected(*e);
  std::lock_guard l(mu_);
  // std::find uses RouteMessage equality and erases only the first match. Duplicates added with
  // put_route therefore need one delete each.
  auto it = std::find(routes_.begin(), routes_.end(), route);
  if (it == routes_.end()) co_return std::unexpected(NetlinkError::reply(-ESRCH));
  routes_.erase(it);
  co_return NlResult<void>{};
}

}  // namespace vantrel::platform::testing
