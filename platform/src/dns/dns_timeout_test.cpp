// DNS steps that never answer: each is abandoned after kDnsStepTimeout with
// a warning that names it, the operation goes on as after a failure of that
// step, and a hung resolvectl is killed and reaped.
#include <signal.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>

#include "platform/src/dns/dns_fixture.hpp"
#include "platform/src/dns/dns_manager.hpp"
#include "platform/src/dns/linux/link_dns.hpp"

namespace vantrel::platform {
namespace {

using namespace std::chrono_literals;
using log::Level;

// A WARN line from the Linux target, the form every expectation in this table uses.
LogLine warn(const std::string& text) { return {Level::Warn, kLinuxTarget, text}; }
// The warning for a step abandoned at the bound, e.g. "RevertLink timed out after Ns", where N is
// kDnsStepTimeout in whole seconds.
LogLine timed_out(const std::string& step) {
  return warn(fmt::format("{} timed out after {}s", step, kDnsStepTimeout.count()));
}

// One row: which operation runs, the bus, the index, the bus method and resolvectl subcommands
// that never answer, what should follow, and how many steps hit the bound.
struct TimeoutCase {
  const char* name;
  bool configure;  // else restore
  BusSetup bus;
  std::optional<std::uint32_t> index;
  const char* unanswered_method;  // held back far beyond the bound; "" for none
  std::set<std::string> hanging_resolvectl;
  std::vector<std::string> resolvectl_calls;
  std::vector<LogLine> log;
  bool configured;
  // Only for the time check: the operation must end within fewer than steps_timed_out + 1 bounds.
  int steps_timed_out;
};

void PrintTo(const TimeoutCase& c, std::ostream* os) { *os << c.name; }

class DnsTimeoutTest : public DnsFixture, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(DnsTimeoutTest, AStepThatDoesNotAnswerIsAbandonedAndTheOperationGoesOn) {
  const TimeoutCase& c = GetParam();
  testing::FakeServiceOptions options;
  // An empty name leaves the fake resolved answering every call at once.
  if (*c.unanswered_method) options.delays = {{c.unanswered_method, 60s}};
  use_bus(c.bus, options);
  use_resolvectl({}, false, c.hanging_resolvectl);
  start();
  DnsManager dns("tun0", c.index);
  // Runs before the clock starts, so a set-up that itself waits on the silent bus does not count
  // toward `took`.
  if (!c.configure) bring_into_force(dns);
  // Started after the set-up, so the set-up's warnings are not compared.
  log::Capture cap;

  const auto started = std::chrono::steady_clock::now();
  block_on(c.configure ? dns.configure(kServers) : dns.restore());
  const auto took = std::chrono::steady_clock::now() - started;

  EXPECT_EQ(lines(cap), c.log);
  EXPECT_EQ(resolvectl_calls(), c.resolvectl_calls);
  EXPECT_EQ(configured(dns), c.configured);
  // E.g. two timed-out steps must finish in under three bounds, leaving one bound for the rest of
  // the operation.
  EXPECT_LT(took, (c.steps_timed_out + 1) * kDnsStepTimeout) << "each unanswered step costs one bound";
  // One process per hanging subcommand that was started; a mismatch means a hanging step never
  // ran.
  ASSERT_EQ(resolvectl->hung().size(), c.hanging_resolvectl.size());
  for (pid_t pid : resolvectl->hung()) {
    // Signal 0 only probes: ESRCH means the process is both gone and reaped, while an unreaped
    // zombie would still be found.
    EXPECT_EQ(::kill(pid, 0), -1) << "resolvectl " << pid << " still exists, running or unreaped";
    EXPECT_EQ(errno, ESRCH);
  }
}

// In RestoreBusNeverAnswers the connection itself times out and the revert warning reports a
// failed connection. In ConfigureSetLinkDomainsUnanswered SetLinkDNS went through, yet both
// resolvectl commands still run; without an index the hung `dns` ends in the usual failure report
// and `domain` never runs.
INSTANTIATE_TEST_SUITE_P(
    Cases, DnsTimeoutTest,
    ::testing::Values(
        TimeoutCase{"RestoreRevertLinkUnanswered",
                    false,
                    BusSetup::Resolved,
                    7,
                    "RevertLink",
                    {},
                    {"revert tun0"},
                    then(kRestoring, {timed_out("RevertLink"),
                                      warn("D-Bus DNS revert failed (RevertLink failed), trying resolvectl")}),
                    false,
                    1},
        TimeoutCase{"RestoreRevertLinkAndResolvectlUnanswered",
                    false,
                    BusSetup::Resolved,
                    7,
                    "RevertLink",
                    {"revert"},
                    {"revert tun0"},
                    then(kRestoring, {timed_out("RevertLink"),
                                      warn("D-Bus DNS revert failed (RevertLink failed), trying resolvectl"),
                                      timed_out("resolvectl revert")}),
                    false,
                    2},
        TimeoutCase{"RestoreBusNeverAnswers",
                    false,
                    BusSetup::Silent,
                    7,
                    "",
                    {},
                    {"revert tun0"},
                    then(kRestoring,
                         {timed_out("D-Bus connection"),
                          warn("D-Bus DNS revert failed (Failed to connect to D-Bus system bus), trying resolvectl")}),
                    false,
                    1},
        TimeoutCase{"ConfigureSetLinkDomainsUnanswered",
                    true,
                    BusSetup::Resolved,
                    7,
                    "SetLinkDomains",
                    {},
                    {"dns tun0 10.8.0.1 fd00::1", "domain tun0 ~."},
                    {timed_out("SetLinkDomains"),
                     warn(fmt::format("D-Bus DNS config failed (SetLinkDomains failed: timed out after {}s), trying "
                                      "resolvectl subprocess",
                                      kDnsStepTimeout.count())),
                     {Level::Info, kLinuxTarget, "DNS configured via resolvectl for tun0: 10.8.0.1, fd00::1"}},
                    true,
                    1},
        TimeoutCase{
            "ConfigureResolvectlUnansweredWithoutIndex",
            true,
            BusSetup::Sentinel,
            std::nullopt,
            "",
            {"dns"},
            {"dns tun0 10.8.0.1 fd00::1"},
            {warn("Interface index unknown, falling back to resolvectl subprocess"), timed_out("resolvectl dns"),
             warn("Could not configure DNS: resolvectl dns failed"), warn("VPN DNS servers: [10.8.0.1, fd00::1]"),
             warn("Configure manually: resolvectl dns tun0 10.8.0.1 fd00::1")},
            false,
            1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vantrel::platform
