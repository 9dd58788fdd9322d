/*
 * Wraps another route client: lookups and dumps pass straight through, while each add or delete is
 * rendered first, sent through the inner client, and logged in one DEBUG line with the current
 * operation name and the kernel's answer. operation() swaps in a name that a scope object later
 * puts back.
 */
#include "platform/src/routes/linux/logged_route_client.hpp"

#include <net/if.h>

#include <utility>

#include "common/log.hpp"

namespace vantrel::platform {
namespace {
constexpr log::Target kLog("vantrel_platform::routes::linux");
}  // namespace

// if_indextoname writes at most IF_NAMESIZE bytes, terminator included, so the buffer holds any
// name it returns; a null return means no interface has that index.
std::optional<std::string> interface_name(std::uint32_t index) {
  char name[IF_NAMESIZE] = {};
  if (::if_indextoname(index, name) == nullptr) return std::nullopt;
  return std::string(name);
}

LoggedRouteClient::OperationScope LoggedRouteClient::operation(std::string_view name) {
  // std::exchange installs the new name and hands the old one to the scope, which restores it when
  // destroyed; shared_from_this throws if the client is not owned by a shared_ptr.
  return OperationScope(shared_from_this(), std::exchange(operation_, name));
}

asio::awaitable<NlResult<std::optional<std::uint32_t>>> LoggedRouteClient::link_index(std::string name) {
  return inner_->link_index(std::move(name));
}

asio::awaitable<RouteStream> LoggedRouteClient::dump_routes() { return inner_->dump_routes(); }

asio::awaitable<RouteStream> LoggedRouteClient::dump_ipv6_routes() { return inner_->dump_ipv6_routes(); }

// Each request is named before it is sent, while its device is certainly
// there; nothing is described when the line would not be shown.

asio::awaitable<NlResult<void>> LoggedRouteClient::add_route(RouteAdd route) {
  const auto sent = describe(route_add_body(route));
  auto answer = co_await inner_->add_route(route);
  report("add", sent, answer);
  co_return answer;
}

asio::awaitable<NlResult<void>> LoggedRouteClient::add_unreachable_route(UnreachableRoute route) {
  const auto sent = describe(unreachable_route_body(route));
  auto answer = co_await inner_->add_unreachable_route(route);
  report("add", sent, answer);
  co_return answer;
}

asio::awaitable<NlResult<void>> LoggedRouteClient::delete_route(RouteMessage route) {
  const auto sent = describe(route);
  auto answer = co_await inner_->delete_route(std::move(route));
  report("delete", sent, answer);
  co_return answer;
}

std::optional<std::string> LoggedRouteClient::describe(const RouteMessage& sent) const {
  // Checking the level first skips building the text when the line would be dropped, and report()
  // then logs nothing.
  if (!log::enabled(kLog.name(), log::Level::Debug)) return std::nullopt;
  return describe_route(sent, device_name_, RouteDetail::Full);
}

void LoggedRouteClient::report(std::string_view verb, const std::optional<std::string>& sent,
                               const NlResult<void>& answer) const {
  if (!sent) return;
  std::string outcome = "done";
  // An EEXIST reply is shown as "already there" rather than as a failure; any other error appears
  // in its diagnostic form.
  if (!answer) outcome = is_already_exists(answer.error()) ? "already there" : "failed: " + answer.error().diagnostic();
  // With no scope open the name is empty and the parentheses are left out, giving "Route add:
  // ...".
  const std::string context = operation_.empty() ? std::string() : fmt::format(" ({})", operation_);
  kLog.debug("Route {}{}: {} — {}", verb, context, *sent, outcome);
}

}  // namespace vantrel::platform
