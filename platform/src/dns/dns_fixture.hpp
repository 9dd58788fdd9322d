// Test fixture for the DNS operations: the bus they reach (a private bus
// with the fake resolved, a missing socket, or a sentinel that only counts
// connection attempts) and the `resolvectl` on PATH. By default nothing is
// reachable at all, so no test can touch the host's resolver.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "common/block_on.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "platform/src/dns/dns_manager.hpp"
#include "tests/dbus/private_bus.hpp"
#include "tests/dbus/resolvectl_stand_in.hpp"

namespace vantrel::platform {

// One expected log event.
using LogLine = std::tuple<log::Level, std::string, std::string>;  // level, target, message

inline constexpr const char* kLinuxTarget = "vantrel_platform::dns::linux";
inline constexpr const char* kModTarget = "vantrel_platform::dns";

inline const std::vector<boost::asio::ip::address> kServers = {boost::asio::ip::make_address("10.8.0.1"),
                                                                boost::asio::ip::make_address("fd00::1")};

inline const std::string kSetLinkDnsCall =
    "SetLinkDNS 7, [(2, [10, 8, 0, 1]), (10, [253, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1])]";
inline const std::string kSetLinkDomainsCall = "SetLinkDomains 7, [(\".\", true)]";

// Where the system bus points during a test.
enum class BusSetup { Resolved, Unreachable, Sentinel, Silent };

class DnsFixture : public ::testing::Test {
 protected:
  DnsFixture() {
    testing::use_as_system_bus(missing_bus_address());
    setenv("PATH", empty_dir.path().c_str(), 1);
  }

  std::string missing_bus_address() const { return "unix:path=" + empty_dir.file("no-bus"); }

  // Call before start().
  void use_bus(BusSetup setup, testing::FakeServiceOptions options = {}) {
    switch (setup) {
      case BusSetup::Resolved:
        bus.emplace();
        bus->use_as_system_bus();
        resolved.emplace(*bus, std::move(options));
        break;
      case BusSetup::Unreachable:
        testing::use_as_system_bus(missing_bus_address());
        break;
      case BusSetup::Sentinel:
        sentinel.emplace();
        sentinel->use_as_system_bus();
        break;
      case BusSetup::Silent:
        silent.emplace();
        silent->use_as_system_bus();
        break;
    }
  }
  // Call before start(). `missing`: PATH holds no resolvectl at all.
  void use_resolvectl(std::map<std::string, int> statuses = {}, bool missing = false,
                      std::set<std::string> hanging = {}) {
    resolvectl.emplace(std::move(statuses), std::move(hanging));
    if (missing) resolvectl->remove();
    resolvectl->use_as_path();
  }
  void start() { rt.emplace(2); }

  std::vector<std::string> bus_calls() const { return resolved ? resolved->calls() : std::vector<std::string>{}; }

  static bool configured(DnsManager& m) {
    return block_on([](DnsManager& m) -> asio::awaitable<bool> {
      auto state = co_await m.state->lock();
      co_return state->configured;
    }(m));
  }
  static void set_configured(DnsManager& m, bool value) {
    block_on([](DnsManager& m, bool v) -> asio::awaitable<void> {
      auto state = co_await m.state->lock();
      state->configured = v;
    }(m, value));
  }

  static std::vector<LogLine> lines(const log::Capture& cap) {
    std::vector<LogLine> out;
    for (const auto& r : cap.records()) out.emplace_back(r.level, r.target, r.message);
    return out;
  }

  testing::TempDir empty_dir;
  std::optional<testing::PrivateBus> bus;
  std::optional<testing::FakeBusService> resolved;
  std::optional<testing::BusSentinel> sentinel;
  std::optional<testing::SilentBus> silent;
  std::optional<testing::ResolvectlStandIn> resolvectl;
  std::optional<Runtime> rt;  // last: stopped first
};

}  // namespace vantrel::platform
