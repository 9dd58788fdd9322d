// systemd-resolved's manager object, for method calls only.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "common/error.hpp"
#include "platform/src/dbus/connection.hpp"

namespace vantrel::platform {

inline constexpr const char* kResolve1Destination = "org.freedesktop.resolve1";
inline constexpr const char* kResolve1Path = "/org/freedesktop/resolve1";
inline constexpr const char* kResolve1Interface = "org.freedesktop.resolve1.Manager";

// Reads and caches no properties, so creating it sends nothing. It borrows
// its connection and must not outlive it. Each call waits for the empty
// reply without a time limit; an error reply or a lost connection is the
// D-Bus client's error.
class Resolve1ManagerProxy {
 public:
  explicit Resolve1ManagerProxy(dbus::Connection& connection) : connection_(&connection) {}

  // SetLinkDNS ia(iay): per server its family (2 or 10) and address bytes.
  boost::asio::awaitable<Result<void>> set_link_dns(std::int32_t ifindex,
                                                    const std::vector<boost::asio::ip::address>& servers);
  // SetLinkDomains ia(sb): per domain its name and routing-only flag.
  boost::asio::awaitable<Result<void>> set_link_domains(std::int32_t ifindex,
                                                        const std::vector<std::pair<std::string, bool>>& domains);
  // RevertLink i.
  boost::asio::awaitable<Result<void>> revert_link(std::int32_t ifindex);

 private:
  boost::asio::awaitable<Result<void>> call(const char* member, std::vector<dbus::Value> args);

  dbus::Connection* connection_;
};

// A proxy on `connection`; fails when the connection is no longer open.
Result<Resolve1ManagerProxy> new_resolve1_proxy(dbus::Connection& connection);

}  // namespace vantrel::platform
