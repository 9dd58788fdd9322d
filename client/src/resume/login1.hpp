// systemd-logind's manager object, for its sleep signal only.
#pragma once

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "platform/src/dbus/connection.hpp"

namespace vantrel::client {

inline constexpr const char* kLogin1Destination = "org.freedesktop.login1";
inline constexpr const char* kLogin1Path = "/org/freedesktop/login1";
inline constexpr const char* kLogin1Interface = "org.freedesktop.login1.Manager";
inline constexpr const char* kPrepareForSleep = "PrepareForSleep";

// Reads and caches no properties and calls no methods, so creating it sends
// nothing. It borrows its connection and must not outlive it.
class Login1ManagerProxy {
 public:
  explicit Login1ManagerProxy(platform::dbus::Connection& connection) : connection_(&connection) {}

  // Registers a match rule for the manager's PrepareForSleep with the bus and
  // waits until it is accepted. The stream ends with the connection.
  boost::asio::awaitable<Result<platform::dbus::SignalStream>> receive_prepare_for_sleep();

 private:
  platform::dbus::Connection* connection_;
};

// A proxy on `connection`; fails when the connection is no longer open.
Result<Login1ManagerProxy> new_login1_proxy(platform::dbus::Connection& connection);

// The argument of a PrepareForSleep signal: true before sleep, false after
// resume. Nullopt unless the body is exactly one BOOLEAN.
std::optional<bool> prepare_for_sleep_argument(const platform::dbus::Message& signal);

}  // namespace vantrel::client
