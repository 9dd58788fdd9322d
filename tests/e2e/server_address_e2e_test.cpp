// The server's address as the built client carries it: a name that resolves
// to an IPv6 address. The tunnel must keep carrying traffic: the host route
// and the IPv6 block have to follow the server actually connected to, or
// the client cuts itself off from it while the log says connected.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/client_binary.hpp"
#include "tests/support/private_mounts.hpp"

namespace vantrel::testing {
namespace {

// An off-link address of the server namespace, of eight IPv6 groups,
// reached through the client's IPv6 default route once IPv6 is on.
constexpr const char* kServerIpv6 = "2001:db8:9:1:2:3:4:5";
constexpr const char* kConnected = " INFO vantrel: 🚀 VPN connected — endpoint: ";

// Echo requests to the server's tunnel end every 0.2 s for five seconds;
// whether every one was answered.
bool five_seconds_of_traffic(std::string& output) {
  const auto r = sh("ping -n -q -c 25 -i 0.2 -W 2 10.8.0.1");
  output = r.out;
  return r.status == 0 && r.out.find(" 25 received, 0% packet loss") != std::string::npos;
}

class ServerAddress : public ClientBinary {};

// The old fault: "2001:db8:9:1:2:3:4:5:10443" cut at its first ':' made the
// route set-up resolve "2001" (0.0.7.209), pin a host route to it, think the
// server IPv4 and block IPv6, which cut off the real server.
TEST_F(ServerAddress, ANameThatResolvesToAnIpv6AddressCarriesTrafficWithNoIpv4HostRoute) {
  net_.enable_ipv6();
  net_.server_netns().exec_ok(std::string("ip addr add ") + kServerIpv6 + "/128 dev lo");
  server_ = net_.start_server(ServerSettings(kFullTunnel).listening_on(kServerIpv6).on_port(10443));
  const std::string hosts = dir_.file("hosts");
  std::ofstream(hosts) << "127.0.0.1 localhost\n" << kServerIpv6 << " vpn.e2e.test\n";
  PrivateMounts mounts;
  mounts.bind(hosts, "/etc/hosts");
  ChildOptions env = net_.client_environment();
  env.mount_namespace = mounts.path();
  const std::string pristine = Topology::route_table();

  auto& client = run_client({"--config", write_config(config_text("vpn.e2e.test:10443"))}, std::move(env));
  const std::string endpoint = std::string("[") + kServerIpv6 + "]:10443";
  ASSERT_EQ(server_->endpoint(), endpoint);
  ASSERT_TRUE(client.wait_for(kConnected, kTimeout)) << diagnostics();
  EXPECT_EQ(client.lines_with(connected_line(endpoint, "10.8.0.2")).size(), 1u) << diagnostics();
  EXPECT_EQ(client.lines_with(std::string(" INFO vantrel: Pre-resolved vpn.e2e.test → ") + kServerIpv6).size(), 1u)
      << diagnostics();
  EXPECT_EQ(client.lines_with("IPv6 is not blocked: the server is reached over IPv6").size(), 1u) << diagnostics();

  std::string ping;
  EXPECT_TRUE(five_seconds_of_traffic(ping)) << ping << diagnostics();
  EXPECT_EQ(client.lines_with("Reconnecting in"), Lines{}) << diagnostics();
  EXPECT_EQ(server_->lines_with("conn=2 "), Lines{}) << diagnostics();
  // The default route alone: no host route to anything, 0.0.7.209 least of all.
  EXPECT_EQ(Topology::vpn_routes(), Lines{"default via 10.8.0.1 dev tun0 proto 86 metric 50"});
  EXPECT_EQ(sh_ok("ip -4 route show table all").find("0.0.7.209"), std::string::npos);

  interrupt_and_expect_clean_exit(client);
  EXPECT_TRUE(route_table_becomes(pristine)) << Topology::route_table() << "\nwas\n" << pristine;
}

}  // namespace
}  // namespace vantrel::testing
