/*
 * Subscribes to the login1 manager's PrepareForSleep signal on a D-Bus connection and extracts
 * that signal's single boolean argument.
 */
#include "client/src/resume/login1.hpp"

#include <variant>

#include "common/asio.hpp"

namespace vantrel::client {

namespace dbus = platform::dbus;

asio::awaitable<Result<dbus::SignalStream>> Login1ManagerProxy::receive_prepare_for_sleep() {
  dbus::SignalMatch match{
      .sender = kLogin1Destination, .path = kLogin1Path, .interface = kLogin1Interface, .member = kPrepareForSleep};
  co_return co_await connection_->subscribe(std::move(match));
}

Result<Login1ManagerProxy> new_login1_proxy(dbus::Connection& connection) {
  if (!connection.is_open()) return fail("D-Bus connection closed");
  return Login1ManagerProxy(connection);
}

std::optional<bool> prepare_for_sleep_argument(const dbus::Message& signal) {
  // The signature, the presence of a decoded body and its size are checked first, so front() is
  // read only on a one-value body, and a value of the wrong type still yields nullopt below.
  if (signal.signature != "b" || !signal.body || signal.body->size() != 1) return std::nullopt;
  const bool* before = std::get_if<bool>(&signal.body->front());
  if (!before) return std::nullopt;
  return *before;
}

}  // namespace vantrel::client
