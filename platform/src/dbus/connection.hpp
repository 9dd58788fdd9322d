// The D-Bus client seam: one bus connection on sd-bus, driven by the runtime.
//
// Each connection lives on a strand of its own: sd-bus objects are not
// thread-safe, so every sd-bus call happens there, and callers on any
// executor talk to it through posted requests and our channels. Its pump
// waits for the bus socket and sd-bus's timeout with asio and runs
// sd_bus_process until idle; no worker thread ever blocks on the bus.
//
// Dropping the Connection closes the bus and releases everything: calls
// still waiting complete with an error, and subscriptions end.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/channel.hpp"
#include "common/error.hpp"
#include "platform/src/dbus/value.hpp"

namespace vantrel::platform::dbus {

inline constexpr const char* kSystemBusAddressVariable = "DBUS_SYSTEM_BUS_ADDRESS";
inline constexpr const char* kDefaultSystemBusAddress = "unix:path=/var/run/dbus/system_bus_socket";

// DBUS_SYSTEM_BUS_ADDRESS when set, else the well-known system bus socket.
std::string system_bus_address();

// Signals of one subscription, in arrival order; ends when the connection
// is closed or lost.
using SignalStream = Receiver<Message>;

class Connection {
 public:
  // Connects, authenticates and says Hello. The error is the OS or D-Bus
  // error under "Cannot connect to <address>".
  static boost::asio::awaitable<Result<Connection>> open(std::string address);
  static boost::asio::awaitable<Result<Connection>> open_system();

  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&& other) noexcept;
  ~Connection();

  // Sends `call` and waits for its reply without a time limit. An error
  // reply becomes an error whose chain is the D-Bus error name, then its
  // message; a closed or lost connection is an error too.
  boost::asio::awaitable<Result<Message>> call(MethodCall call);

  // Installs a match rule for signals with the bus and waits for it to be
  // accepted. Signals are queued for the stream; while its queue is full
  // the connection stops reading the bus, so none is dropped.
  boost::asio::awaitable<Result<SignalStream>> subscribe(SignalMatch match);

  // False once the connection has been closed or lost.
  bool is_open() const;

  class Core;

 private:
  explicit Connection(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  void close();

  std::shared_ptr<Core> core_;
};

}  // namespace vantrel::platform::dbus
