/*
 * Tests DnsManager::restore: with a known index it reverts a configuration in force through
 * resolved's RevertLink, falls back to `resolvectl revert` when that fails or no index is known,
 * and in every row leaves DnsState::configured false. It also checks that a configure and a
 * restore of one manager run one after the other, by holding the first one's bus call back while
 * the second starts. Tests that restore first configure for real through
 * DnsFixture::bring_into_force, whose mark keeps that set-up's calls out of the counts.
 */
#include <gtest/gtest.h>

#include "platform/src/dns/dns_fixture.hpp"
#include "platform/src/dns/dns_manager.hpp"

namespace vantrel::platform {
namespace {

using namespace std::chrono_literals;
using log::Level;

// kRestoring's two INFO lines followed by one WARN from the Linux target; even rows where both
// ways fail log only this one warning.
std::vector<LogLine> restoring_then(const std::string& warning) {
  auto log = kRestoring;
  log.emplace_back(Level::Warn, kLinuxTarget, warning);
  return log;
}

class DnsRestoreTest : public DnsFixture {};

// With resolved reachable, restore sends only RevertLink and starts no child process.
TEST_F(DnsRestoreTest, RevertsTheLinkThroughDbus) {
  use_bus(BusSetup::Resolved);
  use_resolvectl();
  start();
  DnsManager dns("tun0", 7);
  bring_into_force(dns);
  log::Capture cap;
  block_on(dns.restore());

  // Only the call since the mark; the set-up's SetLinkDNS and SetLinkDomains are not counted.
  EXPECT_EQ(bus_calls(), std::vector<std::string>{"RevertLink 7"});
  EXPECT_EQ(lines(cap), kRestoring);
  EXPECT_TRUE(resolvectl_calls().empty()) << "no child process when RevertLink works";
  EXPECT_FALSE(configured(dns));
}

// With nothing in force restore returns right after taking the lock: no log, no resolvectl, no
// connection attempt.
TEST_F(DnsRestoreTest, DoesNothingWhenNotConfigured) {
  use_bus(BusSetup::Sentinel);
  use_resolvectl();
  start();
  DnsManager dns("tun0", 7);
  log::Capture cap;
  block_on(dns.restore());

  EXPECT_TRUE(cap.records().empty());
  EXPECT_TRUE(resolvectl_calls().empty());
  EXPECT_EQ(sentinel_connections(), 0);
  EXPECT_FALSE(configured(dns));
}

// Restores a configuration made for real in each row's set-up; whatever
// fails, the configuration is no longer counted as in force.
class DnsRestoreFallbackTest : public DnsFixture, public ::testing::WithParamInterface<DnsCase> {};

TEST_P(DnsRestoreFallbackTest, FallsBackToResolvectlAndAlwaysClearsTheFlag) {
  const DnsCase& c = GetParam();
  DnsManager dns("tun0", c.index);
  // `true`: configures for real first and only then removes resolvectl for rows that mark it
  // missing, so the set-up itself can still fall back to it.
  start(c, dns, true);
  log::Capture cap;
  block_on(dns.restore());

  expect_outcome(c, dns, cap);
}

// Revert warnings carry only the outer error, without the D-Bus error name and text that
// configure's warnings include.
const char* const kRevertLinkFailedWarning = "D-Bus DNS revert failed (RevertLink failed), trying resolvectl";
const char* const kBusUnreachableWarning =
    "D-Bus DNS revert failed (Failed to connect to D-Bus system bus), trying resolvectl";

// In BothFailAndNothingMoreIsLogged `revert` exits 1 after the bus failed, yet no line follows the
// warning. Without an index no warning is logged at all, even when resolvectl fails or is missing,
// and every row ends with the flag cleared.
INSTANTIATE_TEST_SUITE_P(
    Cases, DnsRestoreFallbackTest,
    ::testing::Values(
        DnsCase{"BusUnreachable",
                BusSetup::Unreachable,
                7,
                {},
                {},
                false,
                {},
                {"revert tun0"},
                restoring_then(kBusUnreachableWarning),
                false},
        DnsCase{"RevertLinkFails",
                BusSetup::Resolved,
                7,
                {{"RevertLink", "org.freedesktop.resolve1.NoSuchLink", "Link 7 not known"}},
                {},
                false,
                {"RevertLink 7"},
                {"revert tun0"},
                restoring_then(kRevertLinkFailedWarning),
                false},
        DnsCase{"BothFailAndNothingMoreIsLogged",
                BusSetup::Unreachable,
                7,
                {},
                {{"revert", 1}},
                false,
                {},
                {"revert tun0"},
                restoring_then(kBusUnreachableWarning),
                false},
        DnsCase{"BusUnreachableWithoutResolvectl",
                BusSetup::Unreachable,
                7,
                {},
                {},
                true,
                {},
                {},
                restoring_then(kBusUnreachableWarning),
                false},
        DnsCase{"NoIndexUsesOnlyResolvectl",
                BusSetup::Sentinel,
                std::nullopt,
                {},
                {},
                false,
                {},
                {"revert tun0"},
                kRestoring,
                false},
        DnsCase{"NoIndexRevertFailsSilently",
                BusSetup::Sentinel,
                std::nullopt,
                {},
                {{"revert", 1}},
                false,
                {},
                {"revert tun0"},
                kRestoring,
                false},
        DnsCase{"NoIndexWithoutResolvectl", BusSetup::Sentinel, std::nullopt, {}, {}, true, {}, {}, kRestoring, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Configure and restore of one manager never interleave: whichever starts
// first holds the state for its whole run, across its bus calls.
struct OrderCase {
  const char* name;
  // When true the manager is configured beforehand, so the restore has something to revert.
  bool restore_first;
  const char* delayed_method;  // keeps the first operation busy on the bus
  // All bus calls since the mark, in the order the fake resolved received them.
  std::vector<std::string> bus_calls;
  bool configured_after;
};

void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class DnsOrderTest : public DnsFixture, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(DnsOrderTest, ConfigureAndRestoreNeverInterleave) {
  const OrderCase& c = GetParam();
  testing::FakeServiceOptions options;
  // The delay on the first operation's first bus call keeps it holding the state lock while the
  // second is spawned.
  options.delays = {{c.delayed_method, 300ms}};
  use_bus(BusSetup::Resolved, options);
  use_resolvectl();
  start();
  DnsManager dns("tun0", 7);
  if (c.restore_first) bring_into_force(dns);

  // spawn starts the operation on the runtime's strand and returns without waiting for it.
  auto first = c.restore_first ? spawn(rt->strand(), dns.restore()) : spawn(rt->strand(), dns.configure(kServers));
  // Once the fake resolved has taken one call, the first operation holds the lock, so the second
  // can only run after the first's whole run.
  ASSERT_TRUE(wait_for_bus_calls(1)) << "the first operation never reached the bus";
  auto second = c.restore_first ? spawn(rt->strand(), dns.configure(kServers)) : spawn(rt->strand(), dns.restore());
  // Joins both; the joining order plays no part in the order they ran.
  block_on([](JoinHandle<Unit>& a, JoinHandle<Unit>& b) -> asio::awaitable<void> {
    co_await a.join();
    co_await b.join();
  }(first, second));

  // With the lock held across the delayed call, all of the second operation's calls follow all of
  // the first's.
  EXPECT_EQ(bus_calls(), c.bus_calls);
  // The later operation decides the final state: cleared after a trailing restore, in force after
  // a trailing configure.
  EXPECT_EQ(configured(dns), c.configured_after);
  // Every bus call was answered, if late, so neither operation fell back to resolvectl.
  EXPECT_TRUE(resolvectl_calls().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DnsOrderTest,
    ::testing::Values(
        OrderCase{
            "ConfigureThenRestore", false, "SetLinkDNS", {kSetLinkDnsCall, kSetLinkDomainsCall, "RevertLink 7"}, false},
        OrderCase{
            "RestoreThenConfigure", true, "RevertLink", {"RevertLink 7", kSetLinkDnsCall, kSetLinkDomainsCall}, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vantrel::platform
