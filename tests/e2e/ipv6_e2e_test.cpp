// IPv6 beside the IPv4-only tunnel: with the full tunnel up, off-link IPv6
// fails at once instead of going around the VPN, on-link IPv6 still works,
// and a clean stop gives every IPv6 route back; a split tunnel leaves IPv6
// alone. The built binary in a Topology with IPv6 on in the client
// namespace.
#include <gtest/gtest.h>

#include <chrono>

#include "tests/e2e/client_binary.hpp"

namespace vantrel::testing {
namespace {

// ping's own wait for a reply: a blocked address must fail well before it.
constexpr int kPingWaitSeconds = 10;
constexpr auto kAtOnce = std::chrono::seconds(3);

struct Ping {
  bool answered;
  std::chrono::steady_clock::duration took;
};

Ping ping6(const std::string& address) {
  const auto start = std::chrono::steady_clock::now();
  const auto r = sh("ping -6 -n -q -c 1 -W " + std::to_string(kPingWaitSeconds) + " " + address);
  return {r.status == 0, std::chrono::steady_clock::now() - start};
}

TEST_F(ClientBinary, TheFullTunnelBlocksOffLinkIpv6UntilItStopsAndASplitTunnelLeavesItAlone) {
  struct Case {
    const char* name;
    std::vector<std::string> server_args;
    bool blocked;
  };
  const Case cases[] = {
      {"full tunnel", kFullTunnel, true},
      {"split tunnel", {"--route", "10.9.0.0/16"}, false},
  };
  net_.enable_ipv6();
  const std::string pristine = Topology::route_table();
  ASSERT_TRUE(ping6(kIpv6Beyond).answered) << "the IPv6 path of the topology";
  const std::string blocked_line =
      " INFO vantrel_platform::routes::linux: IPv6 blocked while the tunnel is up — the tunnel carries IPv4 only";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_ = net_.start_server(ServerSettings(c.server_args));
    auto& client = run_client_with_config(server_->endpoint());
    ASSERT_TRUE(client.wait_for(connected_line(server_->endpoint(), "10.8.0.2"), kTimeout)) << diagnostics();
    EXPECT_EQ(client.lines_with(blocked_line).size(), c.blocked ? 1u : 0u) << diagnostics();

    const Ping beyond = ping6(kIpv6Beyond);
    EXPECT_EQ(beyond.answered, !c.blocked);
    if (c.blocked) {
      EXPECT_LT(beyond.took, kAtOnce) << "a blocked address fails at once";
    }
    EXPECT_TRUE(ping6("2001:db8:2::1").answered) << "on-link IPv6 keeps working";
    EXPECT_EQ(sh("ping -n -q -c 2 -i 0.2 -W 2 10.8.0.1").status, 0) << "IPv4 through the tunnel";
    const auto ours = nonempty_lines(sh_ok("ip -6 -o route show table all proto 86"));
    EXPECT_EQ(ours.size(), c.blocked ? 2u : 0u) << sh_ok("ip -6 route show table all");

    interrupt_and_expect_clean_exit(client);
    EXPECT_TRUE(route_table_becomes(pristine)) << Topology::route_table() << "\nwas\n" << pristine;
    EXPECT_TRUE(ping6(kIpv6Beyond).answered) << "reachable again after a clean stop";
    server_.reset();
  }
}

}  // namespace
}  // namespace vantrel::testing
