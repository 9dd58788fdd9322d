#include <gtest/gtest.h>

#include "platform/src/dns/dns_fixture.hpp"
#include "platform/src/dns/dns_manager.hpp"
#include "platform/src/dns/linux/link_dns.hpp"

namespace vantrel::platform {
namespace {

using log::Level;

const std::string kDnsCommand = "dns tun0 10.8.0.1 fd00::1";
const std::string kDomainCommand = "domain tun0 ~.";

// Logged in place of any bus attempt when the manager has no index; rows that expect it use
// BusSetup::Sentinel, so expect_outcome can check that no connection was tried.
const LogLine kNoIndex{Level::Warn, kLinuxTarget, "Interface index unknown, falling back to resolvectl subprocess"};
// "{bus}" stands for the missing socket's address.
const LogLine kBusUnreachable{Level::Warn, kLinuxTarget,
                              "D-Bus DNS config failed (Failed to connect to D-Bus system bus: Cannot connect to "
                              "{bus}: No such file or directory), trying resolvectl subprocess"};
// The INFO line of a successful fallback; the servers appear in kServers' order.
const LogLine kViaResolvectl{Level::Info, kLinuxTarget, "DNS configured via resolvectl for tun0: 10.8.0.1, fd00::1"};

// The three WARN lines logged once both ways have failed: the cause, the servers, and the command
// to run by hand. `why` is the outermost entry of the resolvectl error chain, e.g. "resolvectl not
// found" when it is missing from PATH.
std::vector<LogLine> failure_report(const std::string& why) {
  return {{Level::Warn, kLinuxTarget, "Could not configure DNS: " + why},
          {Level::Warn, kLinuxTarget, "VPN DNS servers: [10.8.0.1, fd00::1]"},
          {Level::Warn, kLinuxTarget, "Configure manually: resolvectl dns tun0 10.8.0.1 fd00::1"}};
}

// Plain fixture for tests that choose their bus and resolvectl themselves before start().
class DnsConfigureTest : public DnsFixture {};

// With resolved on a private bus and index 7, both D-Bus calls go through in order, and
// resolvectl, though on PATH, is never run.
TEST_F(DnsConfigureTest, ConfiguresTheLinkThroughDbusWhenItsIndexIsKnown) {
  use_bus(BusSetup::Resolved);
  use_resolvectl();
  start();
  log::Capture cap;
  // Index 7 is the one that kSetLinkDnsCall and kSetLinkDomainsCall carry.
  DnsManager dns("tun0", 7);
  block_on(dns.configure(kServers));

  EXPECT_EQ(bus_calls(), (std::vector<std::string>{kSetLinkDnsCall, kSetLinkDomainsCall}));
  EXPECT_EQ(
      lines(cap),
      (std::vector<LogLine>{{Level::Info, kLinuxTarget, "DNS configured via D-Bus for index 7: 10.8.0.1, fd00::1"}}));
  EXPECT_TRUE(resolvectl_calls().empty()) << "no child process when D-Bus works";
  EXPECT_TRUE(configured(dns));
}

// An empty list returns before the lock is taken or anything is logged, so neither the bus nor
// resolvectl is touched.
TEST_F(DnsConfigureTest, AnEmptyServerListTouchesNothing) {
  use_bus(BusSetup::Sentinel);
  use_resolvectl();
  start();
  DnsManager dns("tun0", 7);
  // The set-up's configuration is real and is followed by the mark, so the sentinel count and
  // resolvectl calls checked below cover only configure({}).
  bring_into_force(dns);
  // Started after the set-up, so its log lines are not captured.
  log::Capture cap;
  block_on(dns.configure({}));

  EXPECT_TRUE(cap.records().empty());
  EXPECT_TRUE(resolvectl_calls().empty());
  EXPECT_EQ(sentinel_connections(), 0);
  // The early return leaves DnsState::configured as the set-up left it.
  EXPECT_TRUE(configured(dns)) << "the configuration in force stays";
}

class DnsConfigureFallbackTest : public DnsFixture, public ::testing::WithParamInterface<DnsCase> {};

TEST_P(DnsConfigureFallbackTest, FallsBackToResolvectlAndReportsWhatFailed) {
  const DnsCase& c = GetParam();
  DnsManager dns("tun0", c.index);
  // `false`: nothing is configured first, so a resolvectl the row marks missing is already gone
  // when configure runs.
  start(c, dns, false);
  log::Capture cap;
  block_on(dns.configure(kServers));

  expect_outcome(c, dns, cap);
}

// Fields follow DnsCase: bus, index, bus failures, resolvectl exit status per subcommand,
// resolvectl missing, then the expected bus calls, resolvectl calls, log and final state. A failed
// SetLinkDNS ends the D-Bus step, so SetLinkDomains is never sent; after a failed SetLinkDomains
// resolvectl still redoes both commands. When `dns` exits 1, `domain` is never run and the report
// names the dns command.
INSTANTIATE_TEST_SUITE_P(
    Cases, DnsConfigureFallbackTest,
    ::testing::Values(
        DnsCase{"BusUnreachable",
                BusSetup::Unreachable,
                7,
                {},
                {},
                false,
                {},
                {kDnsCommand, kDomainCommand},
                {kBusUnreachable, kViaResolvectl},
                true},
        DnsCase{"SetLinkDomainsFailsAfterSetLinkDns",
                BusSetup::Resolved,
                7,
                {{"SetLinkDomains", "org.freedesktop.DBus.Error.AccessDenied", "denied by test"}},
                {},
                false,
                {kSetLinkDnsCall, kSetLinkDomainsCall},
                {kDnsCommand, kDomainCommand},
                {{Level::Warn, kLinuxTarget,
                  "D-Bus DNS config failed (SetLinkDomains failed: org.freedesktop.DBus.Error.AccessDenied: "
                  "denied by test), trying resolvectl subprocess"},
                 kViaResolvectl},
                true},
        DnsCase{"SetLinkDnsFailsAndSkipsSetLinkDomains",
                BusSetup::Resolved,
                7,
                {{"SetLinkDNS", "org.freedesktop.resolve1.NoSuchLink", "Link 7 not known"}},
                {},
                false,
                {kSetLinkDnsCall},
                {kDnsCommand, kDomainCommand},
                {{Level::Warn, kLinuxTarget,
                  "D-Bus DNS config failed (SetLinkDNS failed: org.freedesktop.resolve1.NoSuchLink: Link 7 not "
                  "known), trying resolvectl subprocess"},
                 kViaResolvectl},
                true},
        DnsCase{"NoIndexUsesOnlyResolvectl",
                BusSetup::Sentinel,
                std::nullopt,
                {},
                {},
                false,
                {},
                {kDnsCommand, kDomainCommand},
                {kNoIndex, kViaResolvectl},
                true},
        DnsCase{"BothFailAtTheServerCommand",
                BusSetup::Unreachable,
                7,
                {},
                {{"dns", 1}},
                false,
                {},
                {kDnsCommand},
                then({kBusUnreachable}, failure_report("resolvectl dns failed")),
                false},
        DnsCase{"BothFailWithoutResolvectl",
                BusSetup::Unreachable,
                7,
                {},
                {},
                true,
                {},
                {},
                then({kBusUnreachable}, failure_report("resolvectl not found")),
                false},
        DnsCase{"BothFailAtTheDomainCommand",
                BusSetup::Unreachable,
                7,
                {},
                {{"domain", 1}},
                false,
                {},
                {kDnsCommand, kDomainCommand},
                then({kBusUnreachable}, failure_report("resolvectl domain failed")),
                false},
        DnsCase{"NoIndexAndResolvectlFails",
                BusSetup::Sentinel,
                std::nullopt,
                {},
                {{"dns", 1}},
                false,
                {},
                {kDnsCommand},
                then({kNoIndex}, failure_report("resolvectl dns failed")),
                false}),
    [](const auto& info) { return std::string(info.param.name); });

// One direct call of configure_link_dns_resolvectl: the exit status per subcommand, whether
// resolvectl is missing from PATH, and the error chain expected, outermost first.
struct ResolvectlErrorCase {
  const char* name;
  std::map<std::string, int> statuses;
  bool missing;
  std::vector<std::string> chain;
};

// Makes gtest print the case's name instead of its bytes.
void PrintTo(const ResolvectlErrorCase& c, std::ostream* os) { *os << c.name; }

class ResolvectlErrorTest : public DnsFixture, public ::testing::WithParamInterface<ResolvectlErrorCase> {};

// No use_bus call, so the fixture's default missing bus stays in place; this path does not use it.
TEST_P(ResolvectlErrorTest, ErrorsNameTheFailedCommandOverTheOsError) {
  use_resolvectl(GetParam().statuses, GetParam().missing);
  start();
  auto result = block_on(configure_link_dns_resolvectl("tun0", kServers));
  ASSERT_FALSE(result);
  // The first entry names the failed command; an OS error, when there is one, follows as the next
  // entry.
  EXPECT_EQ(result.error().chain(), GetParam().chain);
}

// A non-zero exit carries no OS error, so those chains hold a single entry; only the missing
// program adds "No such file or directory".
INSTANTIATE_TEST_SUITE_P(
    Cases, ResolvectlErrorTest,
    ::testing::Values(ResolvectlErrorCase{"NotOnPath", {}, true, {"resolvectl not found", "No such file or directory"}},
                      ResolvectlErrorCase{"ServerCommandExitsNonZero", {{"dns", 3}}, false, {"resolvectl dns failed"}},
                      ResolvectlErrorCase{
                          "DomainCommandExitsNonZero", {{"domain", 1}}, false, {"resolvectl domain failed"}}),
    [](const auto& info) { return std::string(info.param.name); });

// dns_servers_to_strings keeps the input order and gives each address in standard text: leading
// zeros dropped and one run of zero groups compressed, so "2001:db8:0:0:1:0:0:1" becomes
// "2001:db8::1:0:0:1", the first of its two equal runs.
TEST(DnsServersToStrings, GivesEachServersStandardTextInOrder) {
  const std::vector<boost::asio::ip::address> servers = {boost::asio::ip::make_address("fd00:0:0::0001"),
                                                         boost::asio::ip::make_address("10.8.0.1"),
                                                         boost::asio::ip::make_address("2001:db8:0:0:1:0:0:1")};
  EXPECT_EQ(dns_servers_to_strings(servers), (std::vector<std::string>{"fd00::1", "10.8.0.1", "2001:db8::1:0:0:1"}));
}

}  // namespace
}  // namespace vantrel::platform
