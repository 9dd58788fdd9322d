// Test fixture for the DNS operations: the bus they reach (a private bus
// with the fake resolved, a missing socket, or a sentinel that only counts
// connection attempts) and the `resolvectl` on PATH. By default nothing is
// reachable at all, so no test can touch the host's resolver.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "common/block_on.hpp"
#include "common/runtime.hpp"
#include "common/test/log_capture.hpp"
#include "platform/src/dns/dns_manager.hpp"
#include "tests/dbus/private_bus.hpp"
#include "tests/dbus/resolvectl_stand_in.hpp"
#include "tests/support/process.hpp"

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

// The two lines every restore of a configuration in force begins with.
inline const std::vector<LogLine> kRestoring = {{log::Level::Info, kModTarget, "Restoring DNS settings..."},
                                                {log::Level::Info, kLinuxTarget, "Restoring DNS settings..."}};

inline std::vector<LogLine> then(std::vector<LogLine> first, const std::vector<LogLine>& rest) {
  first.insert(first.end(), rest.begin(), rest.end());
  return first;
}

// Where the system bus points during a test.
enum class BusSetup { Resolved, Unreachable, Sentinel, Silent };

// One row of the configure and restore tables: where the operation's calls
// can go, and what it does there.
struct DnsCase {
  const char* name;
  BusSetup bus;
  std::optional<std::uint32_t> index;
  std::vector<testing::FakeServiceOptions::Failure> failures;
  std::map<std::string, int> resolvectl_statuses;
  bool resolvectl_missing;
  // What the operation under test does: its calls, its log ("{bus}" stands
  // for the missing socket's address), and whether DNS is in force after it.
  std::vector<std::string> bus_calls;
  std::vector<std::string> resolvectl_calls;
  std::vector<LogLine> log;
  bool configured;
};

inline void PrintTo(const DnsCase& c, std::ostream* os) { *os << c.name; }

class DnsFixture : public ::testing::Test {
 protected:
  // First: the variables the constructor changes come back after the test.
  testing::SavedEnvironment saved_env{{"PATH", "DBUS_SYSTEM_BUS_ADDRESS"}};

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
      case BusSetup::Unreachable: testing::use_as_system_bus(missing_bus_address()); break;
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
  // Sets up `c`'s bus and resolvectl and starts the runtime. A resolvectl
  // that `c` says is missing goes only once `dns` is in force, when
  // `configured_before`: the configuration that puts it in force is real.
  void start(const DnsCase& c, DnsManager& dns, bool configured_before) {
    testing::FakeServiceOptions options;
    options.failures = c.failures;
    use_bus(c.bus, options);
    use_resolvectl(c.resolvectl_statuses);
    start();
    if (configured_before) bring_into_force(dns);
    if (c.resolvectl_missing) resolvectl->remove();
  }

  // Configures `dns` for real, then sets the mark: the calls it made are
  // not counted as the test's.
  void bring_into_force(DnsManager& dns) {
    block_on(dns.configure(kServers));
    ASSERT_TRUE(configured(dns)) << "the set-up's configuration failed";
    mark();
  }
  void mark() {
    bus_calls_before_ = all_bus_calls().size();
    resolvectl_calls_before_ = resolvectl ? resolvectl->calls().size() : 0;
    connections_before_ = sentinel ? sentinel->connections() : 0;
  }

  // The calls and bus connections since the mark.
  std::vector<std::string> bus_calls() const { return since(all_bus_calls(), bus_calls_before_); }
  std::vector<std::string> resolvectl_calls() const { return since(resolvectl->calls(), resolvectl_calls_before_); }
  int sentinel_connections() const { return sentinel->connections() - connections_before_; }
  // Waits until the fake resolved has taken `n` calls since the mark.
  bool wait_for_bus_calls(std::size_t n) const { return resolved->wait_for_calls(bus_calls_before_ + n); }

  static bool configured(const DnsManager& m) { return block_on(m.configured()); }

  // The INFO, WARN and ERROR events; debug_lines has the DEBUG ones.
  static std::vector<LogLine> lines(const log::Capture& cap) {
    std::vector<LogLine> out;
    for (const auto& r : cap.records()) {
      if (r.level > log::Level::Debug) out.emplace_back(r.level, r.target, r.message);
    }
    return out;
  }
  // The DEBUG events as "target: message".
  static std::vector<std::string> debug_lines(const log::Capture& cap) {
    std::vector<std::string> out;
    for (const auto& r : cap.records()) {
      if (r.level == log::Level::Debug) out.push_back(r.target + ": " + r.message);
    }
    return out;
  }

  // Compares what the operation did with `c`.
  void expect_outcome(const DnsCase& c, const DnsManager& dns, const log::Capture& cap) const {
    EXPECT_EQ(bus_calls(), c.bus_calls);
    EXPECT_EQ(resolvectl_calls(), c.resolvectl_calls);
    auto log = c.log;
    for (auto& [level, target, message] : log) {
      if (auto at = message.find("{bus}"); at != std::string::npos) message.replace(at, 5, missing_bus_address());
    }
    EXPECT_EQ(lines(cap), log);
    EXPECT_EQ(configured(dns), c.configured);
    if (sentinel) {
      EXPECT_EQ(sentinel_connections(), 0) << "no bus connection without an index";
    }
  }

  testing::TempDir empty_dir;
  std::optional<testing::PrivateBus> bus;
  std::optional<testing::FakeBusService> resolved;
  std::optional<testing::BusSentinel> sentinel;
  std::optional<testing::SilentBus> silent;
  std::optional<testing::ResolvectlStandIn> resolvectl;
  // The mark: what had happened before the operation under test.
  std::size_t bus_calls_before_ = 0;
  std::size_t resolvectl_calls_before_ = 0;
  int connections_before_ = 0;
  std::optional<Runtime> rt;  // last: stopped first

 private:
  std::vector<std::string> all_bus_calls() const { return resolved ? resolved->calls() : std::vector<std::string>{}; }
  static std::vector<std::string> since(std::vector<std::string> calls, std::size_t before) {
    calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(std::min(before, calls.size())));
    return calls;
  }
};

}  // namespace vantrel::platform
