// The sweep of what a killed run left, over the recording fake: which routes
// it picks, what it logs, and what a failure leaves.
#include "platform/src/routes/linux/route_sweep.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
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

// The target the sweep logs under. Messages are filtered on it so that lines from other targets do
// not count.
constexpr std::string_view kTarget = "vantrel_platform::routes::linux";
// Prefix of each successful removal's WARN line; describe_route's text follows it.
const std::string kRemoved = "Removed a route left by an earlier run that did not stop cleanly: ";

// A table with routes of a killed run among the user's own, some of which
// look like ours in everything but the protocol or the table.
struct Table {
  // Our protocol with no table given: one of the two routes the sweep must remove.
  DumpedRoute our_server_route{.destination = make_address_v4("198.51.100.7"),
                               .prefix_len = 32,
                               .gateway = make_address_v4("192.0.2.1"),
                               .priority = 50u,
                               .protocol = VPN_ROUTE_PROTOCOL};
  // Same destination, gateway and metric as ours, so only the table and the static protocol set it
  // apart.
  DumpedRoute users_server_route{.destination = make_address_v4("198.51.100.7"),
                                 .prefix_len = 32,
                                 .gateway = make_address_v4("192.0.2.1"),
                                 .priority = 50u,
                                 .table = 100,
                                 .protocol = RTPROT_STATIC};
  // A DHCP default route on the uplink, which must survive the sweep.
  DumpedRoute uplink_default{.destination = make_address_v4("0.0.0.0"),
                             .gateway = make_address_v4("192.0.2.1"),
                             .priority = 100u,
                             .oif = 2u,
                             .protocol = RTPROT_DHCP};
  // Shares our metric in the main table, so the protocol alone marks it as not ours.
  DumpedRoute users_default_at_our_metric{.destination = make_address_v4("0.0.0.0"),
                                          .gateway = make_address_v4("192.0.2.1"),
                                          .priority = 50u,
                                          .oif = 2u,
                                          .protocol = RTPROT_STATIC};
  // Our protocol outside the main table, which the sweep does not touch.
  DumpedRoute our_protocol_elsewhere{.destination = make_address_v4("10.9.0.0"),
                                     .prefix_len = 16,
                                     .gateway = make_address_v4("10.8.0.1"),
                                     .priority = 50u,
                                     .table = 200,
                                     .protocol = VPN_ROUTE_PROTOCOL};
  // 510 is 0x1fe: read as a byte, the main table's 254.
  DumpedRoute our_protocol_in_table_510{.destination = make_address_v4("10.10.0.0"),
                                        .prefix_len = 16,
                                        .gateway = make_address_v4("10.8.0.1"),
                                        .priority = 50u,
                                        .table = 510,
                                        .protocol = VPN_ROUTE_PROTOCOL};
  // Our IPv6 unreachable /1 on oif 1: the second route the sweep must remove.
  DumpedRoute our_block{.destination = make_address_v6("8000::"),
                        .prefix_len = 1,
                        .priority = 50u,
                        .oif = 1u,
                        .protocol = VPN_ROUTE_PROTOCOL,
                        .type = RTN_UNREACHABLE};
  // The other /1 half, unreachable at our metric but with the boot protocol, so it stays.
  DumpedRoute users_block{.destination = make_address_v6("::"),
                          .prefix_len = 1,
                          .priority = 50u,
                          .oif = 1u,
                          .protocol = RTPROT_BOOT,
                          .type = RTN_UNREACHABLE};

  // The whole table, in the order it is put into the fake.
  std::vector<DumpedRoute> all() const {
    return {our_server_route,       users_server_route,        uplink_default, users_default_at_our_metric,
            our_protocol_elsewhere, our_protocol_in_table_510, our_block,      users_block};
  }
  // The expected table after a sweep: every route as a message except those equal to one in gone,
  // kept in all()'s order so it compares directly with the fake's routes.
  std::vector<RouteMessage> except(const std::vector<DumpedRoute>& gone) const {
    std::vector<RouteMessage> out;
    for (const auto& r : all()) {
      const RouteMessage m = make_dumped_route(r);
      if (std::ranges::none_of(gone, [&](const DumpedRoute& g) { return make_dumped_route(g) == m; })) out.push_back(m);
    }
    return out;
  }
};

class RouteSweepTest : public ::testing::Test {
 protected:
  // Each test starts from the full table in the fake.
  RouteSweepTest() {
    for (const auto& r : table.all()) fake->put_route(make_dumped_route(r));
  }

  Runtime rt{2};
  log::Capture cap;
  Table table;
  std::shared_ptr<FakeRouteClient> fake = std::make_shared<FakeRouteClient>();
};

// Tests is_client_route on its own, case by case, with SCOPED_TRACE naming the case that fails.
TEST_F(RouteSweepTest, TakesOurProtocolInTheMainTableOnly) {
  struct Case {
    const char* name;
    DumpedRoute route;
    bool ours;
  };
  const std::vector<Case> cases = {
      {"our server host route", table.our_server_route, true},
      {"the user's identical route to the server", table.users_server_route, false},
      {"the uplink's default route", table.uplink_default, false},
      {"the user's default route at our metric in the main table", table.users_default_at_our_metric, false},
      {"our protocol in another table", table.our_protocol_elsewhere, false},
      {"our protocol in a table above 255", table.our_protocol_in_table_510, false},
      {"our IPv6 block", table.our_block, true},
      {"the user's unreachable route with our metric", table.users_block, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_client_route(make_dumped_route(c.route)), c.ours);
  }
}

TEST_F(RouteSweepTest, RemovesOnlyOurRoutesInBothFamiliesWithAWarningEach) {
  ASSERT_TRUE(block_on(remove_leftover_routes(fake)));
  EXPECT_EQ(fake->routes(), table.except({table.our_server_route, table.our_block}));
  // Index 1 is loopback in every namespace.
  EXPECT_THAT(cap.messages(std::nullopt, kTarget),
              ElementsAre("Route delete (sweep): 198.51.100.7/32 via 192.0.2.1 no device metric 50 table main proto "
                          "86 — done",
                          kRemoved + "198.51.100.7/32 via 192.0.2.1",
                          "Route delete (sweep): unreachable 8000::/1 dev lo metric 50 table main proto 86 — done",
                          kRemoved + "unreachable 8000::/1 dev lo"));
  // Only the two removal lines are WARN; the logged client's delete lines sit at another level.
  EXPECT_EQ(cap.messages(log::Level::Warn, kTarget).size(), 2u);

  // A second sweep finds nothing.
  cap.clear();
  // With nothing left to match, the second sweep logs nothing at any level or target, not even
  // delete lines.
  ASSERT_TRUE(block_on(remove_leftover_routes(fake)));
  EXPECT_TRUE(cap.messages().empty());
}

// Every IPv4 delete fails with EBUSY. The sweep still succeeds, because a failed delete is only
// logged.
TEST_F(RouteSweepTest, AFailedDeleteIsLoggedAndTheOthersStillGo) {
  const auto busy = NetlinkError::reply(-EBUSY);
  fake->set_injector([&](const FakeRouteClient::Call& c) -> std::optional<NetlinkError> {
    if (c.op == Op::Delete && c.route->header().rtm_family == AF_INET) return busy;
    return std::nullopt;
  });
  ASSERT_TRUE(block_on(remove_leftover_routes(fake)));
  EXPECT_THAT(cap.messages(std::nullopt, kTarget),
              ElementsAre("Route delete (sweep): 198.51.100.7/32 via 192.0.2.1 no device metric 50 table main proto "
                          "86 — failed: " +
                              busy.diagnostic(),
                          "Failed to remove a route left by an earlier run (198.51.100.7/32 via 192.0.2.1): " +
                              busy.diagnostic(),
                          "Route delete (sweep): unreachable 8000::/1 dev lo metric 50 table main proto 86 — done",
                          kRemoved + "unreachable 8000::/1 dev lo"));
  // The server route whose delete failed stays; only the block is gone.
  EXPECT_EQ(fake->routes(), table.except({table.our_block}));
}

// Each case fails one family's dump with EINTR. The call then returns that error's message, the
// other family's route is still removed, and exactly one WARN is logged.
TEST_F(RouteSweepTest, AFailedDumpLeavesItsFamilyAndTheOtherIsSwept) {
  const auto interrupted = NetlinkError::reply(-EINTR);
  struct Case {
    const char* name;
    Op failing;
    DumpedRoute swept;
  };
  const std::vector<Case> cases = {
      {"IPv4 dump", Op::Dump, table.our_block},
      {"IPv6 dump", Op::DumpIpv6, table.our_server_route},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fake for each case, so the first case's deletes do not carry over into the second.
    fake = std::make_shared<FakeRouteClient>();
    for (const auto& r : table.all()) fake->put_route(make_dumped_route(r));
    cap.clear();
    // The injector captures c by reference. It runs only inside block_on below, while c is still
    // alive.
    fake->set_injector([&](const FakeRouteClient::Call& call) -> std::optional<NetlinkError> {
      if (call.op == c.failing) return interrupted;
      return std::nullopt;
    });
    auto r = block_on(remove_leftover_routes(fake));
    ASSERT_FALSE(r);
    // The returned error is the netlink message alone, with no context added.
    EXPECT_EQ(r.error().full(), interrupted.message());
    EXPECT_EQ(fake->routes(), table.except({c.swept}));
    EXPECT_EQ(cap.messages(log::Level::Warn, kTarget).size(), 1u);
  }
}

// EAFNOSUPPORT on the IPv6 dump counts as an empty family, so the call succeeds and only the IPv4
// removal is logged.
TEST_F(RouteSweepTest, AKernelWithoutIpv6StillHasItsIpv4LeftoversRemoved) {
  fake->set_injector([](const FakeRouteClient::Call& c) -> std::optional<NetlinkError> {
    if (c.op == Op::DumpIpv6) return NetlinkError::reply(-EAFNOSUPPORT);
    return std::nullopt;
  });
  ASSERT_TRUE(block_on(remove_leftover_routes(fake)));
  EXPECT_THAT(cap.messages(log::Level::Warn, kTarget), ElementsAre(kRemoved + "198.51.100.7/32 via 192.0.2.1"));
}

}  // namespace
}  // namespace vantrel::platform
