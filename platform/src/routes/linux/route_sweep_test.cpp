// The sweep of what a killed run left, over the recording fake: which routes
// it picks, what it logs, and what a failure leaves.
#include "platform/src/routes/linux/route_sweep.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "common/block_on.hpp"
#include "common/runtime.hpp"
#include "common/test/log_capture.hpp"
#include "platform/src/routes/linux/test/fake_route_client.hpp"

namespace vantrel::platform {
namespace {

using boost::asio::ip::make_address_v4;
using boost::asio::ip::make_address_v6;
using testing::DumpedRoute;
using ::testing::ElementsAre;
using testing::FakeRouteClient;
using testing::make_dumped_route;
using Op = FakeRouteClient::Op;

constexpr std::string_view kTarget = "vantrel_platform::routes::linux";
const std::string kRemoved = "Removed a route left by an earlier run that did not stop cleanly: ";

// A table with routes of a killed run among the user's own, some of which
// look like ours in everything but the protocol.
struct Table {
  DumpedRoute our_server_route{.destination = make_address_v4("198.51.100.7"),
                               .prefix_len = 32,
                               .gateway = make_address_v4("192.0.2.1"),
                               .priority = 50u,
                               .protocol = VPN_ROUTE_PROTOCOL};
  DumpedRoute users_server_route{.destination = make_address_v4("198.51.100.7"),
                                 .prefix_len = 32,
                                 .gateway = make_address_v4("192.0.2.1"),
                                 .priority = 50u,
                                 .table = 100,
                                 .protocol = RTPROT_STATIC};
  DumpedRoute uplink_default{.destination = make_address_v4("0.0.0.0"),
                             .gateway = make_address_v4("192.0.2.1"),
                             .priority = 100u,
                             .oif = 2u,
                             .protocol = RTPROT_DHCP};
  DumpedRoute ours_elsewhere{.destination = make_address_v4("10.9.0.0"),
                             .prefix_len = 16,
                             .gateway = make_address_v4("10.8.0.1"),
                             .priority = 0u,
                             .table = 200,
                             .protocol = VPN_ROUTE_PROTOCOL};
  DumpedRoute our_block{.destination = make_address_v6("8000::"),
                        .prefix_len = 1,
                        .priority = 50u,
                        .oif = 1u,
                        .protocol = VPN_ROUTE_PROTOCOL,
                        .type = RTN_UNREACHABLE};
  DumpedRoute users_block{.destination = make_address_v6("::"),
                          .prefix_len = 1,
                          .priority = 50u,
                          .oif = 1u,
                          .protocol = RTPROT_BOOT,
                          .type = RTN_UNREACHABLE};

  std::vector<DumpedRoute> all() const {
    return {our_server_route, users_server_route, uplink_default, ours_elsewhere, our_block, users_block};
  }
  std::vector<RouteMessage> users() const {
    return {make_dumped_route(users_server_route), make_dumped_route(uplink_default), make_dumped_route(users_block)};
  }
};

class RouteSweepTest : public ::testing::Test {
 protected:
  RouteSweepTest() {
    for (const auto& r : table.all()) fake->put_route(make_dumped_route(r));
  }

  Runtime rt{2};
  log::Capture cap;
  Table table;
  std::shared_ptr<FakeRouteClient> fake = std::make_shared<FakeRouteClient>();
};

TEST_F(RouteSweepTest, SelectsByTheProtocolAlone) {
  struct Case {
    const char* name;
    DumpedRoute route;
    bool leftover;
  };
  const std::vector<Case> cases = {
      {"our server host route", table.our_server_route, true},
      {"the user's identical route to the server", table.users_server_route, false},
      {"the uplink's default route", table.uplink_default, false},
      {"ours in another table, without the VPN metric", table.ours_elsewhere, true},
      {"our IPv6 block", table.our_block, true},
      {"the user's unreachable route with our metric", table.users_block, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_leftover_route(make_dumped_route(c.route)), c.leftover);
  }
}

TEST_F(RouteSweepTest, RemovesOnlyOurRoutesInEveryTableAndFamilyWithAWarningEach) {
  ASSERT_TRUE(block_on(remove_leftover_routes(fake)));
  EXPECT_EQ(fake->routes(), table.users());
  // Index 1 is loopback in every namespace.
  const auto warned = cap.messages(log::Level::Warn, kTarget);
  ASSERT_EQ(warned.size(), 3u);
  EXPECT_EQ(warned[0], kRemoved + "198.51.100.7/32 via 192.0.2.1");
  EXPECT_EQ(warned[1], kRemoved + "10.9.0.0/16 via 10.8.0.1 table 200");
  EXPECT_EQ(warned[2], kRemoved + "unreachable 8000::/1 dev lo");
  EXPECT_EQ(cap.messages(std::nullopt, kTarget).size(), 3u) << "nothing else is logged";

  // A second sweep finds nothing.
  cap.clear();
  ASSERT_TRUE(block_on(remove_leftover_routes(fake)));
  EXPECT_TRUE(cap.messages().empty());
}

TEST_F(RouteSweepTest, AFailedDeleteIsLoggedAndTheOthersStillGo) {
  const auto busy = NetlinkError::reply(-EBUSY);
  fake->set_injector([&](const FakeRouteClient::Call& c) -> std::optional<NetlinkError> {
    if (c.op == Op::Delete && route_table(*c.route) == 200) return busy;
    return std::nullopt;
  });
  ASSERT_TRUE(block_on(remove_leftover_routes(fake)));
  const auto warned = cap.messages(log::Level::Warn, kTarget);
  ASSERT_EQ(warned.size(), 3u);
  EXPECT_EQ(warned[1], "Failed to remove a route left by an earlier run (10.9.0.0/16 via 10.8.0.1 table 200): " +
                           busy.diagnostic());
  EXPECT_EQ(fake->routes(),
            (std::vector{make_dumped_route(table.users_server_route), make_dumped_route(table.uplink_default),
                         make_dumped_route(table.ours_elsewhere), make_dumped_route(table.users_block)}));
}

TEST_F(RouteSweepTest, ADumpErrorDeletesNothing) {
  const auto interrupted = NetlinkError::reply(-EINTR);
  for (const Op failing : {Op::Dump, Op::DumpIpv6}) {
    SCOPED_TRACE(failing == Op::Dump ? "IPv4 dump" : "IPv6 dump");
    fake->set_injector([&](const FakeRouteClient::Call& c) -> std::optional<NetlinkError> {
      if (c.op == failing) return interrupted;
      return std::nullopt;
    });
    auto r = block_on(remove_leftover_routes(fake));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), interrupted.message());
    EXPECT_EQ(fake->routes().size(), table.all().size());
    EXPECT_TRUE(cap.messages().empty());
  }
}

TEST_F(RouteSweepTest, AKernelWithoutIpv6StillHasItsIpv4LeftoversRemoved) {
  fake->set_injector([](const FakeRouteClient::Call& c) -> std::optional<NetlinkError> {
    if (c.op == Op::DumpIpv6) return NetlinkError::reply(-EAFNOSUPPORT);
    return std::nullopt;
  });
  ASSERT_TRUE(block_on(remove_leftover_routes(fake)));
  EXPECT_EQ(cap.messages(log::Level::Warn, kTarget).size(), 2u);
}

}  // namespace
}  // namespace vantrel::platform
