// The DEBUG lines of a DNS configuration and its revert: the link, the
// servers and domain, each step the way it went (a D-Bus call to resolved,
// or resolvectl with its arguments) and its outcome.
#include <gtest/gtest.h>

#include "platform/src/dns/dns_fixture.hpp"
#include "platform/src/dns/dns_manager.hpp"

namespace vantrel::platform {
namespace {

// Prefixes in debug_lines' "target: message" form, one per logging target.
const std::string kMod = std::string(kModTarget) + ": ";
const std::string kLinux = std::string(kLinuxTarget) + ": ";
// Logged each time a D-Bus step opens its connection, so it appears in both the configure and the
// revert of a row that reaches the bus.
const std::string kBusConnected = kLinux + "D-Bus connection to the system bus — done";

// One row: the bus and resolvectl set-up, then the DEBUG lines expected from configure and,
// separately, from the restore that follows it.
struct DebugCase {
  const char* name;
  BusSetup bus;
  std::optional<std::uint32_t> index;
  std::vector<testing::FakeServiceOptions::Failure> failures;
  std::map<std::string, int> resolvectl_statuses;
  bool resolvectl_missing;
  std::vector<std::string> configure, restore;
};

// Makes gtest print the row's name instead of its bytes.
void PrintTo(const DebugCase& c, std::ostream* os) { *os << c.name; }

class DnsDebugTest : public DnsFixture, public ::testing::WithParamInterface<DebugCase> {};

TEST_P(DnsDebugTest, EveryStepOfAConfigurationAndItsRevertIsADebugLine) {
  const DebugCase& c = GetParam();
  testing::FakeServiceOptions options;
  options.failures = c.failures;
  use_bus(c.bus, options);
  use_resolvectl(c.resolvectl_statuses, c.resolvectl_missing);
  start();
  DnsManager dns("tun0", c.index);
  {
    // In its own scope, so this capture ends before restore starts and each list holds only one
    // operation's lines.
    log::Capture cap;
    block_on(dns.configure(kServers));
    EXPECT_EQ(debug_lines(cap), c.configure);
  }
  log::Capture cap;
  // Runs whether or not configure succeeded; with nothing in force, restore returns before logging
  // anything, which the empty `restore` lists check.
  block_on(dns.restore());
  EXPECT_EQ(debug_lines(cap), c.restore);
}

// The first line of every configure with index 7; servers appear in kServers' order and the
// routing domain is always ~. here.
const std::string kConfiguring7 =
    kMod + "Configuring DNS of link tun0 (index 7): servers 10.8.0.1, fd00::1, routing domain ~.";
// Shared by two rows, which append " — done" or " — failed: " with the D-Bus error name and text.
const std::string kSetLinkDns = kLinux + "D-Bus call to resolved: SetLinkDNS(7, [10.8.0.1, fd00::1])";
// A resolvectl step ends with its exit status, or with "could not run" and the OS error when the
// program cannot start.
const std::string kViaResolvectl = kLinux + "resolvectl dns tun0 10.8.0.1 fd00::1 — exit status 0";
const std::string kNoSuchLink = "org.freedesktop.resolve1.NoSuchLink: Link 7 not known";

// In DbusRefusesAndResolvectlWorks SetLinkDNS fails, so no SetLinkDomains line appears, and
// RevertLink's failure is followed by `resolvectl revert`. Without an index no bus line appears at
// all, and since those configurations fail, their revert logs nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, DnsDebugTest,
    ::testing::Values(
        DebugCase{"DbusWorks",
                  BusSetup::Resolved,
                  7,
                  {},
                  {},
                  false,
                  {kConfiguring7, kBusConnected, kSetLinkDns + " — done",
                   kLinux + "D-Bus call to resolved: SetLinkDomains(7, [(\".\", routing-only)]) — done",
                   kMod + "DNS of link tun0 (index 7) configured"},
                  {kMod + "Reverting DNS of link tun0 (index 7)", kBusConnected,
                   kLinux + "D-Bus call to resolved: RevertLink(7) — done"}},
        DebugCase{
            "DbusRefusesAndResolvectlWorks",
            BusSetup::Resolved,
            7,
            {{"SetLinkDNS", "org.freedesktop.resolve1.NoSuchLink", "Link 7 not known"},
             {"RevertLink", "org.freedesktop.resolve1.NoSuchLink", "Link 7 not known"}},
            {},
            false,
            {kConfiguring7, kBusConnected, kSetLinkDns + " — failed: " + kNoSuchLink, kViaResolvectl,
             kLinux + "resolvectl domain tun0 ~. — exit status 0", kMod + "DNS of link tun0 (index 7) configured"},
            {kMod + "Reverting DNS of link tun0 (index 7)", kBusConnected,
             kLinux + "D-Bus call to resolved: RevertLink(7) — failed: " + kNoSuchLink,
             kLinux + "resolvectl revert tun0 — exit status 0"}},
        // Nothing configured, so nothing to revert: the revert says nothing.
        DebugCase{"NoIndexAndResolvectlFails",
                  BusSetup::Sentinel,
                  std::nullopt,
                  {},
                  {{"dns", 1}},
                  false,
                  {kMod + "Configuring DNS of link tun0 (index unknown): servers 10.8.0.1, fd00::1, routing domain ~.",
                   kLinux + "resolvectl dns tun0 10.8.0.1 fd00::1 — exit status 1",
                   kMod + "DNS of link tun0 (index unknown) not configured"},
                  {}},
        DebugCase{"NoIndexAndNoResolvectl",
                  BusSetup::Sentinel,
                  std::nullopt,
                  {},
                  {},
                  true,
                  {kMod + "Configuring DNS of link tun0 (index unknown): servers 10.8.0.1, fd00::1, routing domain ~.",
                   kLinux + "resolvectl dns tun0 10.8.0.1 fd00::1 — could not run: No such file or directory",
                   kMod + "DNS of link tun0 (index unknown) not configured"},
                  {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vantrel::platform
