// The DNS side of the route manager: one per TUN interface.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "common/async_mutex.hpp"

namespace vantrel::platform {

struct DnsState {
  // True while a configuration made through D-Bus or resolvectl is in force.
  bool configured = false;
};

class DnsManager {
 public:
  DnsManager(std::string interface_name, std::optional<std::uint32_t> interface_index)
      : interface_name_(std::move(interface_name)),
        interface_index_(interface_index),
        state_(std::make_shared<AsyncLocked<DnsState>>()) {}

  // Makes `servers` the resolvers of the link; never fails (failures are
  // logged). Holds the state lock for the whole operation.
  boost::asio::awaitable<void> configure(std::vector<boost::asio::ip::address> servers);
  // Reverts the link's DNS settings when configured; never fails.
  boost::asio::awaitable<void> restore();
  // Whether a configuration is in force; waits for an operation under way.
  boost::asio::awaitable<bool> configured() const;

 private:
  // Fixed at creation: a new index means a new manager.
  std::string interface_name_;
  std::optional<std::uint32_t> interface_index_;
  // Changed only by the operations above, each under its lock.
  std::shared_ptr<AsyncLocked<DnsState>> state_;
};

}  // namespace vantrel::platform
