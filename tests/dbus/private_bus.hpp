// D-Bus test equipment: a private dbus-daemon, a stand-in for resolved and
// logind on it, and a socket that only counts who tries to connect.
//
// Tests never reach the host's system bus: they point DBUS_SYSTEM_BUS_ADDRESS
// at one of these (use_as_system_bus) before their runtime exists, and every
// process here is killed by its owner's destructor, also when a test fails.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace vantrel::testing {

// Sets DBUS_SYSTEM_BUS_ADDRESS for this process.
void use_as_system_bus(const std::string& address);

// A dbus-daemon of our own on a unix socket in a temporary directory, with
// a policy that allows everything.
class PrivateBus {
 public:
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& address() const { return address_; }
  void use_as_system_bus() const { testing::use_as_system_bus(address_); }
  // Kills the daemon now: every client loses its connection.
  void stop();

 private:
  TempDir dir_;
  std::optional<ChildProcess> daemon_;
  std::string address_;
};

struct FakeServiceOptions {
  struct Failure {
    std::string method;
    std::string error_name;
    std::string message;
  };
  struct Delay {
    std::string method;
    std::chrono::milliseconds by;
  };
  bool resolve1 = true;  // own org.freedesktop.resolve1 and serve its Manager
  bool login1 = false;   // own org.freedesktop.login1 (signals through emit)
  std::vector<Failure> failures;
  std::vector<Delay> delays;
};

// The fake_bus_service executable on a PrivateBus, ready once constructed.
class FakeBusService {
 public:
  explicit FakeBusService(const PrivateBus& bus, FakeServiceOptions options = {});
  ~FakeBusService();
  FakeBusService(const FakeBusService&) = delete;
  FakeBusService& operator=(const FakeBusService&) = delete;

  // The method calls received so far, in arrival order, one line each:
  // "SetLinkDomains 7, [(\".\", true)]".
  std::vector<std::string> calls() const;
  // Waits until at least `n` calls have arrived (the service announces each
  // one); false after `timeout`.
  bool wait_for_calls(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Emits signal `member` of org.freedesktop.login1.Manager from
  // /org/freedesktop/login1 with a body of `signature` (b, s, i, u) built
  // from `args` (booleans as "true"/"false"). Emitted in call order.
  void emit(const std::string& member, const std::string& signature, const std::vector<std::string>& args);
  // Stops the service (SIGSTOP) as a hung resolved would be: the bus still
  // takes calls for it, and nothing answers. The destructor continues it
  // before ending it.
  void pause() const;
  void resume() const;

 private:
  TempDir dir_;
  std::optional<ChildProcess> process_;
};

// A unix socket that accepts and at once drops every connection, counting
// them: a bus address that shows whether anything tried to connect.
class BusSentinel {
 public:
  BusSentinel();
  ~BusSentinel();
  BusSentinel(const BusSentinel&) = delete;
  BusSentinel& operator=(const BusSentinel&) = delete;

  std::string address() const { return "unix:path=" + dir_.file("bus"); }
  void use_as_system_bus() const { testing::use_as_system_bus(address()); }
  int connections() const { return connections_.load(); }

 private:
  TempDir dir_;
  int listen_fd_ = -1;
  int stop_[2] = {-1, -1};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// A unix socket that takes connections into its backlog and never answers:
// a bus that hangs before authentication.
class SilentBus {
 public:
  SilentBus();
  ~SilentBus();
  SilentBus(const SilentBus&) = delete;
  SilentBus& operator=(const SilentBus&) = delete;

  std::string address() const { return "unix:path=" + dir_.file("bus"); }
  void use_as_system_bus() const { testing::use_as_system_bus(address()); }

 private:
  TempDir dir_;
  int listen_fd_ = -1;
};

// Reads a file's lines ("" when it does not exist).
std::vector<std::string> read_lines(const std::string& path);

}  // namespace vantrel::testing
