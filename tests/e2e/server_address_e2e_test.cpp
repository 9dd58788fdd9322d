// The server's address as the built client carries it: a name that resolves
// to an IPv6 address, and reconnections to announced fallbacks of either
// family. Each time the tunnel must keep carrying traffic: the host route
// and the IPv6 block have to follow the server actually connected to, or
// the client cuts itself off from it while the log says connected.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/client_binary.hpp"
#include "tests/support/private_mounts.hpp"
#include "tests/test_server/test_pki.hpp"

namespace vantrel::testing {
namespace {

// Off-link addresses of the server namespace: eight IPv6 groups, reached
// through the client's IPv6 default route once IPv6 is on, and an IPv4
// address reached through the client's default route (one of 192.0.2.0/24
// would be on-link, and never go into the tunnel).
constexpr const char* kServerIpv6 = "2001:db8:9:1:2:3:4:5";
constexpr const char* kServerOffLinkIpv4 = "198.51.100.7";
constexpr const char* kConnected = " INFO vantrel: 🚀 VPN connected — endpoint: ";

// Echo requests to the server's tunnel end every 0.2 s for five seconds;
// whether every one was answered.
bool five_seconds_of_traffic(std::string& output) {
  const auto r = sh("ping -n -q -c 25 -i 0.2 -W 2 10.8.0.1");
  output = r.out;
  return r.status == 0 && r.out.find(" 25 received, 0% packet loss") != std::string::npos;
}

class ServerAddress : public ClientBinary {
 protected:
  std::vector<std::string> full_tunnel_with(std::vector<std::string> extra) const {
    std::vector<std::string> args = kFullTunnel;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
};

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

// Connected over IPv4 first, with IPv6 blocked; then the server answers
// only at the IPv6 fallback it announced. The block must stay lifted for
// the new connection.
TEST_F(ServerAddress, AReconnectionToAnAnnouncedIpv6FallbackCarriesTraffic) {
  net_.enable_ipv6();
  net_.server_netns().exec_ok(std::string("ip addr add ") + kServerIpv6 + "/128 dev lo");
  const std::vector<std::string> args = full_tunnel_with({"--fallback", kServerIpv6});
  server_ = net_.start_server(ServerSettings(args));
  const std::uint16_t port = server_->port();
  const std::string pristine = Topology::route_table();
  auto& client = run_client_with_config(server_->endpoint());
  ASSERT_TRUE(client.wait_for(connected_line(server_->endpoint(), "10.8.0.2"), kTimeout)) << diagnostics();
  EXPECT_EQ(client.lines_with("IPv6 blocked while the tunnel is up").size(), 1u) << diagnostics();

  server_->stop();
  server_ = net_.start_server(ServerSettings(args).listening_on(kServerIpv6).on_port(port));
  const std::string fallback = std::string("[") + kServerIpv6 + "]:" + std::to_string(port);
  ASSERT_TRUE(client.wait_for(kConnected, kTimeout, 2)) << diagnostics();
  EXPECT_EQ(client.lines_with(connected_line(fallback, "10.8.0.2")).size(), 1u) << diagnostics();
  EXPECT_TRUE(client.wait_for("IPv6 is not blocked: the server is reached over IPv6", kTimeout)) << diagnostics();

  std::string ping;
  EXPECT_TRUE(five_seconds_of_traffic(ping)) << ping << diagnostics();
  EXPECT_EQ(server_->lines_with("conn=2 "), Lines{}) << "one connection to the fallback\n" << diagnostics();
  EXPECT_EQ(nonempty_lines(sh_ok("ip -6 -o route show table all proto 86")), Lines{}) << "no IPv6 block";

  interrupt_and_expect_clean_exit(client);
  EXPECT_TRUE(route_table_becomes(pristine)) << Topology::route_table() << "\nwas\n" << pristine;
}

// Connected to one IPv4 address first; then the server answers only at an
// announced IPv4 fallback beyond the default gateway. Without a host route
// of its own, the resumed full tunnel would carry the connection to the
// fallback into the tunnel itself.
TEST_F(ServerAddress, AReconnectionToAnAnnouncedOffLinkIpv4FallbackCarriesTraffic) {
  net_.server_netns().exec_ok(std::string("ip addr add ") + kServerOffLinkIpv4 + "/32 dev lo");
  const std::vector<std::string> args = full_tunnel_with({"--fallback", kServerOffLinkIpv4});
  server_ = net_.start_server(ServerSettings(args));
  const std::uint16_t port = server_->port();
  const std::string pristine = Topology::route_table();
  auto& client = run_client_with_config(server_->endpoint());
  ASSERT_TRUE(client.wait_for(connected_line(server_->endpoint(), "10.8.0.2"), kTimeout)) << diagnostics();
  EXPECT_EQ(Topology::route_device(kServerOffLinkIpv4), "tun0") << "the fallback is behind the tunnel for now";

  server_->stop();
  server_ = net_.start_server(ServerSettings(args).listening_on(kServerOffLinkIpv4).on_port(port));
  const std::string fallback = std::string(kServerOffLinkIpv4) + ":" + std::to_string(port);
  ASSERT_TRUE(client.wait_for(connected_line(fallback, "10.8.0.2"), kTimeout)) << diagnostics();

  std::string ping;
  EXPECT_TRUE(five_seconds_of_traffic(ping)) << ping << diagnostics();
  EXPECT_EQ(server_->lines_with("conn=2 "), Lines{}) << "one connection to the fallback\n" << diagnostics();
  EXPECT_EQ(Topology::route_device(kServerOffLinkIpv4), "up0");
  const Lines routes = Topology::vpn_routes();
  for (const std::string route :
       {"192.0.2.1 via 192.0.2.1 dev up0 proto 86 metric 50", "198.51.100.7 via 192.0.2.1 dev up0 proto 86 metric 50",
        "default via 10.8.0.1 dev tun0 proto 86 metric 50"}) {
    EXPECT_NE(std::ranges::find(routes, route), routes.end()) << route;
  }

  interrupt_and_expect_clean_exit(client);
  EXPECT_EQ(client.lines_with("Removing 3 tracked VPN routes...").size(), 1u) << diagnostics();
  EXPECT_TRUE(route_table_becomes(pristine)) << Topology::route_table() << "\nwas\n" << pristine;
}

// `connect --stealth` to a host name: TLS to the address found at start-up
// presents the name, as from a configuration file. Presenting the address
// instead fails against a certificate that names the host; the first run
// got through on the name's own entry, but that entry goes once the list
// is pruned, and every reconnection then failed.
TEST_F(ServerAddress, ConnectWithStealthPresentsTheHostNameAlsoOnReconnection) {
  const TestPki pki;  // names DNS:vpn.test, not 192.0.2.1
  server_ = net_.start_server(ServerSettings(pki.server_args()));
  const std::uint16_t port = server_->port();
  const std::string hosts = dir_.file("hosts");
  std::ofstream(hosts) << "127.0.0.1 localhost\n" << kServerAddress << " vpn.test\n";
  PrivateMounts mounts;
  mounts.bind(hosts, "/etc/hosts");
  ChildOptions env = net_.client_environment();
  env.mount_namespace = mounts.path();
  env.env.emplace_back("SSL_CERT_FILE", pki.ca_file());

  auto& client = run_client({"connect", "--server", "vpn.test:" + std::to_string(port), "--peer-id", kPeerId,
                             "--identity", net_.identity().seed_hex, "--server-pub", std::string(64, '0'), "--stealth"},
                            std::move(env));
  ASSERT_TRUE(client.wait_for(connected_line(server_->endpoint(), "10.8.0.2"), kTimeout)) << diagnostics();
  server_->stop();
  server_ = net_.start_server(ServerSettings(pki.server_args()).on_port(port));
  ASSERT_TRUE(client.wait_for(connected_line(server_->endpoint(), "10.8.0.2"), kTimeout, 2)) << diagnostics();
  EXPECT_EQ(client.lines_with("TLS handshake failed"), Lines{}) << diagnostics();
  EXPECT_EQ(client.lines_with("✅ TLS handshake complete (SNI: vpn.test)").size(), 2u) << diagnostics();
  interrupt_and_expect_clean_exit(client);
}

}  // namespace
}  // namespace vantrel::testing
