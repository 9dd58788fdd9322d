// The real session with the product's parts, in this process, against the
// test server across the veth pair: TUN interface, routes, DNS through the
// fake resolved, packets both ways, reconnection and clean-up.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "client/src/session/session.hpp"
#include "common/block_on.hpp"
#include "common/test/log_capture.hpp"
#include "tests/e2e/topology.hpp"
#include "tests/support/wait.hpp"

namespace vantrel::client {
namespace {

using namespace std::chrono_literals;
using asio::ip::make_address;
using vantrel::testing::kPeerId;
using vantrel::testing::ServerSettings;
using vantrel::testing::TestServer;
using vantrel::testing::Topology;
using Lines = std::vector<std::string>;

constexpr auto kEventTimeout = 20s;

Lines sorted(Lines v) {
  std::sort(v.begin(), v.end());
  return v;
}

std::string set_link_dns(unsigned link) { return "SetLinkDNS " + std::to_string(link) + ", [(2, [10, 8, 0, 1])]"; }
std::string set_link_domains(unsigned link) { return "SetLinkDomains " + std::to_string(link) + ", [(\".\", true)]"; }
std::string revert_link(unsigned link) { return "RevertLink " + std::to_string(link); }

// Three echo requests from the client namespace to the server's tunnel end.
bool ping_through_tunnel() { return vantrel::testing::sh("ping -n -q -c 3 -i 0.2 -W 2 10.8.0.1").status == 0; }

class SessionEndToEnd : public ::testing::Test {
 protected:
  ~SessionEndToEnd() override {
    if (handle_) block_on(std::move(*handle_).shutdown());
  }

  void start(const std::string& text) {
    auto [tx, rx] = channel<SessionStatus>(kStatusQueue);
    status_rx_ = std::move(rx);
    const net::Endpoint endpoint = net::parse_endpoint(text).value();
    SessionConfig config{.server_endpoint = endpoint,
                         .peer_id = kPeerId,
                         .identity_key = net_.identity().seed_hex,
                         .server_public_key = std::string(64, '0')};
    handle_.emplace(Session{std::move(config), Endpoints{endpoint}, std::move(tx)}.start(SessionParts::product()));
  }

  void shutdown() {
    block_on(std::move(*handle_).shutdown());
    handle_.reset();
  }

  std::optional<SessionStatus> next_event(std::chrono::milliseconds timeout = kEventTimeout) {
    return testing::receive_within(status_rx_, timeout);
  }

  // The next event, which must be a T; with `skip_reconnecting`, failed
  // passes before it are passed over.
  template <class T>
  std::optional<T> expect_event(bool skip_reconnecting = false) {
    for (;;) {
      auto e = next_event();
      if (!e) {
        ADD_FAILURE() << "no event in time";
        return std::nullopt;
      }
      if (skip_reconnecting && std::holds_alternative<status::Reconnecting>(*e)) continue;
      if (!std::holds_alternative<T>(*e)) {
        ADD_FAILURE() << "unexpected event, index " << e->index();
        return std::nullopt;
      }
      return std::get<T>(*e);
    }
  }

  bool await_log(std::string_view message, std::chrono::milliseconds timeout = kEventTimeout) const {
    return cap_.wait_for(message, timeout);
  }

  Topology net_;  // first: the runtime's threads must start in its namespace
  Runtime rt_{2};
  log::Capture cap_{*log::Filter::parse("debug")};
  std::unique_ptr<TestServer> server_;
  Receiver<SessionStatus> status_rx_;
  std::optional<SessionHandle> handle_;
};

struct TunnelCase {
  const char* name;
  std::vector<std::string> server_extra;
  std::optional<status::FallbacksUpdated> fallbacks;  // the event expected before Connected
  Lines vpn_routes;                                   // sorted
  const char* device_for_other_traffic;
};

void PrintTo(const TunnelCase& c, std::ostream* os) { *os << c.name; }

class Tunnel : public SessionEndToEnd, public ::testing::WithParamInterface<TunnelCase> {};

TEST_P(Tunnel, SetsUpTheHostCarriesPacketsAndCleansUp) {
  const TunnelCase& c = GetParam();
  server_ = net_.start_server(ServerSettings(c.server_extra));
  start(server_->endpoint());

  if (c.fallbacks) {
    EXPECT_EQ(expect_event<status::FallbacksUpdated>(), c.fallbacks);
  }
  const auto connected = expect_event<status::Connected>();
  ASSERT_EQ(connected, (status::Connected{net::parse_endpoint(server_->endpoint()).value(), make_address("10.8.0.2")}));

  // Connected follows the host set-up: everything is in place now.
  EXPECT_EQ(Topology::ipv4_addresses("tun0"), Lines{"10.8.0.2/24"});
  const unsigned tun = Topology::link_index("tun0");
  ASSERT_NE(tun, 0u);
  EXPECT_EQ(sorted(Topology::vpn_routes()), c.vpn_routes);
  EXPECT_EQ(Topology::route_device("203.0.113.9"), c.device_for_other_traffic);
  EXPECT_EQ(net_.services().calls(), (Lines{set_link_dns(tun), set_link_domains(tun)}));
  EXPECT_TRUE(ping_through_tunnel());

  shutdown();
  EXPECT_EQ(expect_event<status::Disconnected>(), status::Disconnected{});
  EXPECT_EQ(Topology::vpn_routes(), Lines{});
  EXPECT_EQ(Topology::route_device("203.0.113.9"), "up0");
  EXPECT_EQ(net_.services().calls(), (Lines{set_link_dns(tun), set_link_domains(tun), revert_link(tun)}));
}

INSTANTIATE_TEST_SUITE_P(
    EndToEnd, Tunnel,
    ::testing::Values(TunnelCase{"FullTunnel",
                                 {"--route", "0.0.0.0/0", "--dns", "10.8.0.1", "--fallback", "198.51.100.1"},
                                 status::FallbacksUpdated{{make_address("198.51.100.1")}},
                                 {"192.0.2.1 via 192.0.2.1 dev up0 proto 86 metric 50",
                                  "default via 10.8.0.1 dev tun0 proto 86 metric 50"},
                                 "tun0"},
                      TunnelCase{"SplitTunnel",
                                 {"--route", "10.99.0.0/16", "--route", "10.98.0.0/16", "--dns", "10.8.0.1"},
                                 std::nullopt,
                                 {"10.98.0.0/16 via 10.8.0.1 dev tun0 proto 86 metric 50",
                                  "10.99.0.0/16 via 10.8.0.1 dev tun0 proto 86 metric 50",
                                  "192.0.2.1 via 192.0.2.1 dev up0 proto 86 metric 50"},
                                 "up0"}),
    [](const ::testing::TestParamInfo<TunnelCase>& info) { return std::string(info.param.name); });

TEST_F(SessionEndToEnd, AHungResolverDelaysTheReconnectionButNeverStopsIt) {
  server_ = net_.start_server(ServerSettings({"--route", "0.0.0.0/0", "--dns", "10.8.0.1"}));
  start(server_->endpoint());
  ASSERT_TRUE(expect_event<status::Connected>());

  // resolved stops answering; the server ends the connection and stays up.
  net_.services().pause();
  server_->signal(SIGUSR1);
  ASSERT_TRUE(expect_event<status::Connected>(/*skip_reconnecting=*/true));
  net_.services().resume();

  for (const char* far : {"1.1.1.1", "203.0.113.9"}) EXPECT_EQ(Topology::route_device(far), "tun0") << far;
  // Both DNS steps went on through resolvectl after the bus timed out.
  EXPECT_EQ(net_.resolvectl().calls(), (Lines{"revert tun0", "dns tun0 10.8.0.1", "domain tun0 ~."}));
  const auto order = vantrel::testing::missing_in_order(
      cap_.messages(),
      {"Traffic loop exited — will reconnect", "RevertLink timed out after 3s",
       "Default route and DNS suspended — traffic takes the host's own routes until the tunnel is back",
       "Reconnected to " + server_->endpoint() + " — reusing existing TUN and routes", "SetLinkDNS timed out after 3s",
       "DNS configured via resolvectl for tun0: 10.8.0.1"});
  EXPECT_EQ(order, std::nullopt) << "missing or out of order";
}

// The host's default route at the metric DHCP gives a laptop (100), which
// the VPN's default route beats, and at 0, where the full tunnel needs the
// two halves of the address space as well.
class Reconnect : public SessionEndToEnd, public ::testing::WithParamInterface<unsigned> {};

TEST_P(Reconnect, SuspendsTheTunnelThenReusesIt) {
  Topology::set_host_default_metric(GetParam());
  const std::vector<std::string> full_tunnel = {"--route", "0.0.0.0/0", "--dns", "10.8.0.1"};
  server_ = net_.start_server(ServerSettings(full_tunnel));
  const std::uint16_t port = server_->port();
  start(server_->endpoint());
  ASSERT_TRUE(expect_event<status::Connected>());
  const unsigned tun = Topology::link_index("tun0");
  const Lines routes = sorted(Topology::vpn_routes());
  ASSERT_EQ(routes.size(), GetParam() < 50 ? 4u : 2u);
  for (const char* far : {"1.1.1.1", "203.0.113.9"}) EXPECT_EQ(Topology::route_device(far), "tun0") << far;

  // The server ends the connection cleanly.
  server_->signal(SIGUSR1);
  ASSERT_TRUE(
      await_log("Default route and DNS suspended — traffic takes the host's own routes until the tunnel is back"));
  // Stopped before the 2 s reconnect delay is over: the next connection can
  // only reach the server started below.
  EXPECT_EQ(server_->stop(), 0) << server_->output();

  // While reconnecting, traffic takes the underlying network and DNS is reverted.
  EXPECT_EQ(Topology::vpn_routes(), Lines{"192.0.2.1 via 192.0.2.1 dev up0 proto 86 metric 50"});
  for (const char* far : {"1.1.1.1", "203.0.113.9"}) EXPECT_EQ(Topology::route_device(far), "up0") << far;
  EXPECT_EQ(net_.links_with_dns_set(), Lines{});

  server_ = net_.start_server(ServerSettings(full_tunnel).on_port(port).assigning("10.8.0.3"));
  const auto again = expect_event<status::Connected>(/*skip_reconnecting=*/true);
  EXPECT_EQ(again, (status::Connected{net::parse_endpoint(server_->endpoint()).value(), make_address("10.8.0.3")}));

  // The same interface with its first address; routes and DNS as before.
  EXPECT_EQ(Topology::link_index("tun0"), tun);
  EXPECT_EQ(Topology::ipv4_addresses("tun0"), Lines{"10.8.0.2/24"});
  EXPECT_EQ(sorted(Topology::vpn_routes()), routes);
  for (const char* far : {"1.1.1.1", "203.0.113.9"}) EXPECT_EQ(Topology::route_device(far), "tun0") << far;
  EXPECT_EQ(net_.services().calls(), (Lines{set_link_dns(tun), set_link_domains(tun), revert_link(tun),
                                            set_link_dns(tun), set_link_domains(tun)}));
  EXPECT_TRUE(ping_through_tunnel());

  const auto order = vantrel::testing::missing_in_order(
      cap_.messages(),
      {"Traffic loop exited — will reconnect",
       "VPN default route suspended — traffic takes the host's own default route during reconnect",
       "Default route and DNS suspended — traffic takes the host's own routes until the tunnel is back",
       "Reconnecting in 2 seconds...", "Reconnected to " + server_->endpoint() + " — reusing existing TUN and routes",
       "VPN default route restored after reconnect"});
  EXPECT_EQ(order, std::nullopt) << "missing or out of order";

  // The TUN interface lives as long as the process; none of the routes do.
  shutdown();
  EXPECT_EQ(Topology::vpn_routes(), Lines{});
  for (const char* far : {"1.1.1.1", "203.0.113.9"}) EXPECT_EQ(Topology::route_device(far), "up0") << far;
}

INSTANTIATE_TEST_SUITE_P(HostDefaultMetric, Reconnect, ::testing::Values(100u, 0u));

}  // namespace
}  // namespace vantrel::client
