// The route manager's DNS entry points: which link they address, and that
// every configuration starts from a fresh DNS state.
#include <gtest/gtest.h>

#include "platform/src/dns/dns_fixture.hpp"
#include "platform/src/routes/linux/route_manager.hpp"
#include "platform/src/routes/linux/test/fake_route_client.hpp"

namespace vantrel::platform {
namespace {

using testing::DumpedRoute;
using testing::FakeRouteClient;

// Runs the route manager's DNS entry points against the DNS fixture and a fake route client.
class RouteDnsTest : public DnsFixture {
 protected:
  RouteManager manager() { return RouteManager(fake, "tun0"); }
  // Runs a full-tunnel set-up on the fake so the manager learns index 7.
  void set_up_routes(RouteManager& m) {
    // The fake reports tun0 at index 7 and holds a default route via 192.0.2.1. As the test
    // addressed by index shows, the learned index outlives the route restore that follows.
    fake->set_link("tun0", 7);
    fake->put_route(testing::make_dumped_route(DumpedRoute{.destination = boost::asio::ip::address_v4::any(),
                                                           .gateway = boost::asio::ip::make_address_v4("192.0.2.1")}));
    ASSERT_TRUE(block_on(m.setup_routes(net::Endpoint{boost::asio::ip::make_address("198.51.100.7"), 443},
                                        {"0.0.0.0/0"}, boost::asio::ip::make_address("10.8.0.1"))));
    ASSERT_TRUE(block_on(m.restore_routes()));
  }
  std::shared_ptr<FakeRouteClient> fake = std::make_shared<FakeRouteClient>();
};

// Without a route set-up the manager has no index, so it uses resolvectl by link name and opens no
// bus connection.
TEST_F(RouteDnsTest, BeforeRouteSetUpTheLinkIsAddressedByName) {
  use_bus(BusSetup::Sentinel);
  use_resolvectl();
  start();
  auto m = manager();
  block_on(m.configure_dns(kServers));
  block_on(m.restore_dns());
  EXPECT_EQ(resolvectl->calls(),
            (std::vector<std::string>{"dns tun0 10.8.0.1 fd00::1", "domain tun0 ~.", "revert tun0"}));
  EXPECT_EQ(sentinel->connections(), 0) << "no index: no bus connection";
}

// Once index 7 is learned, configuration and revert both go over the bus, and resolvectl is never
// run.
TEST_F(RouteDnsTest, AfterRouteSetUpTheLinkIsAddressedByIndexOverDbus) {
  use_bus(BusSetup::Resolved);
  use_resolvectl();
  start();
  auto m = manager();
  set_up_routes(m);
  block_on(m.configure_dns(kServers));
  block_on(m.restore_dns());
  EXPECT_EQ(bus_calls(), (std::vector<std::string>{kSetLinkDnsCall, kSetLinkDomainsCall, "RevertLink 7"}));
  EXPECT_TRUE(resolvectl->calls().empty());
}

TEST_F(RouteDnsTest, AnEmptyListKeepsTheCurrentManager) {
  use_bus(BusSetup::Sentinel);
  use_resolvectl();
  start();
  auto m = manager();
  block_on(m.configure_dns(kServers));
  // An empty list returns before the manager is replaced, so the earlier configuration stays in
  // force and is still reverted later.
  block_on(m.configure_dns({}));
  EXPECT_TRUE(configured(m.dns())) << "a fresh manager would have nothing in force";
  block_on(m.restore_dns());
  EXPECT_EQ(resolvectl->calls().back(), "revert tun0") << "the kept configuration is still undone";
}

TEST_F(RouteDnsTest, EachConfigurationStartsFromAFreshState) {
  use_bus(BusSetup::Sentinel);
  use_resolvectl();
  start();
  auto m = manager();
  block_on(m.configure_dns(kServers));
  ASSERT_TRUE(configured(m.dns()));
  // From here the resolvectl dns call fails, so the second configuration fails on it.
  resolvectl->set_behaviour({{"dns", 1}}, {});
  block_on(m.configure_dns(kServers));
  EXPECT_FALSE(configured(m.dns())) << "a failed configuration leaves the new state unset";
  block_on(m.restore_dns());
  // The failed configuration's fresh state has nothing in force, so the restore issues no revert.
  EXPECT_EQ(resolvectl->calls(),
            (std::vector<std::string>{"dns tun0 10.8.0.1 fd00::1", "domain tun0 ~.", "dns tun0 10.8.0.1 fd00::1"}))
      << "nothing to revert";
}

}  // namespace
}  // namespace vantrel::platform
