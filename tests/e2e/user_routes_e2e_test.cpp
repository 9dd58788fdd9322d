// The user's own routes at the client's metric: the client takes only the
// routes of its own protocol in the main table for its own, so routes in
// another table with the same metric and prefixes it tracks stay as they
// are through a reconnection and a clean stop. The built binary in the
// client namespace of a Topology.
#include <gtest/gtest.h>

#include "tests/e2e/client_binary.hpp"

namespace vantrel::testing {
namespace {

TEST_F(ClientBinary, TheUsersRoutesInAnotherTableAtOurMetricSurviveAReconnectAndACleanStop) {
  // The default route and the server host route (192.0.2.1/32) are the
  // prefixes the full tunnel tracks.
  sh_ok("ip route add default via 192.0.2.1 dev up0 table 100 metric 50 proto static");
  sh_ok("ip route add 192.0.2.1/32 via 192.0.2.1 dev up0 table 100 metric 50 proto static");
  const auto table_100 = [] { return sh_ok("ip -d route show table 100"); };
  const std::string users = table_100();
  const std::string pristine = Topology::route_table();

  server_ = net_.start_server(ServerSettings(kFullTunnel));
  const std::uint16_t port = server_->port();
  const std::string endpoint = server_->endpoint();
  auto& client = run_client_with_config(endpoint);
  ASSERT_TRUE(client.wait_for(connected_line(endpoint, "10.8.0.2"), kTimeout)) << diagnostics();
  ASSERT_EQ(Topology::route_device("203.0.113.9"), "tun0") << "the tunnel carries the traffic";
  EXPECT_EQ(table_100(), users);

  // The server goes away: the client suspends its default route.
  EXPECT_EQ(server_->stop(), 0) << diagnostics();
  ASSERT_TRUE(client.wait_for("Default route and DNS suspended", kTimeout)) << diagnostics();
  EXPECT_EQ(Topology::route_device("203.0.113.9"), "up0") << "suspended";
  EXPECT_EQ(table_100(), users);

  server_ = net_.start_server(ServerSettings(kFullTunnel).on_port(port));
  ASSERT_TRUE(client.wait_for(connected_line(endpoint, "10.8.0.2"), kTimeout, 2)) << diagnostics();
  EXPECT_EQ(Topology::route_device("203.0.113.9"), "tun0") << "resumed";
  EXPECT_EQ(table_100(), users);

  interrupt_and_expect_clean_exit(client);
  EXPECT_EQ(client.lines_with("✅ VPN routes removed").size(), 1u) << diagnostics();
  EXPECT_TRUE(route_table_becomes(pristine)) << Topology::route_table() << "\nwas\n" << pristine;
  EXPECT_EQ(table_100(), users);
}

}  // namespace
}  // namespace vantrel::testing
