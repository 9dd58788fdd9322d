// The route manager over the recording fake: the requests it sends, and the
// failures a real kernel will not produce on demand.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "common/block_on.hpp"
#include "common/runtime.hpp"
#include "common/test/log_capture.hpp"
#include "platform/src/routes/linux/route_manager.hpp"
#include "platform/src/routes/linux/test/fake_route_client.hpp"

namespace vantrel::platform {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::make_address_v4;
using boost::asio::ip::make_address_v6;
using testing::DumpedRoute;
using ::testing::ElementsAre;
using testing::FakeRouteClient;
using testing::make_dumped_route;
using Op = FakeRouteClient::Op;

// Log target of the manager's records; shown() and the message counts keep only records with it,
// so lines from other targets never enter an expectation.
constexpr std::string_view kTarget = "vantrel_platform::routes::linux";
// The index the fake reports for "tun7": every route through the VPN gateway is expected with this
// oif, and routes_text prints it as "dev #5".
constexpr std::uint32_t kTunIndex = 5;
// Metric 100 is above the VPN's 50, so with only this host default, set-up adds no halves (the
// "metric 100" case below).
const DumpedRoute kUplinkDefault{
    .destination = make_address_v4("0.0.0.0"), .gateway = make_address_v4("192.0.2.1"), .priority = 100u, .oif = 2u};
// The uplink's link-local IPv6 prefix: the host has IPv6.
const DumpedRoute kUplinkLinkLocal{
    .destination = make_address_v6("fe80::"), .prefix_len = 64, .priority = 256u, .oif = 2u, .protocol = RTPROT_KERNEL};
// The two unreachable halves of the IPv6 space at the VPN priority 50, which set-up sends as the
// block, low half first.
const UnreachableRoute kBlockLow{.destination = make_address_v6("::"), .prefix_len = 1, .priority = 50};
const UnreachableRoute kBlockHigh{.destination = make_address_v6("8000::"), .prefix_len = 1, .priority = 50};
// kBlocked is the INFO line for a block that went in; kNoIpv6 is the DEBUG line logged when the
// host shows no IPv6.
const std::string kBlocked = "IPv6 blocked while the tunnel is up — the tunnel carries IPv4 only";
const std::string kNoIpv6 = "No IPv6 on this host — nothing to block";
const net::Endpoint kServer{make_address("198.51.100.7"), 443};

// Each test gets its own fake client, log capture and runtime; tests that need another host start
// a new fake and drop the fixture's.
class RouteManagerFakeTest : public ::testing::Test {
 protected:
  RouteManagerFakeTest() {
    fake->set_link("tun7", kTunIndex);
    // The uplink's default route, as DHCP gives it to a laptop.
    fake->put_route(make_dumped_route(kUplinkDefault));
  }

  RouteManager setup(std::vector<std::string> routes) {
    RouteManager m(fake, "tun7");
    auto r = block_on(m.setup_routes(kServer, std::move(routes), make_address("10.8.0.1")));
    EXPECT_TRUE(r) << r.error().full();
    cap.clear();
    return m;
  }

  // The manager's INFO, WARN and ERROR lines.
  std::vector<std::string> shown() const {
    std::vector<std::string> out;
    for (const auto& r : cap.records()) {
      // Debug is below every level kept here, so the per-route lines of LoggedRouteClient never
      // appear in shown().
      if (r.target == kTarget && r.level > log::Level::Debug) out.push_back(r.message);
    }
    return out;
  }

  // Calls before `from` are skipped; tests take `from` as calls().size() just before an operation
  // to get only that operation's requests.
  std::vector<Op> ops_since(std::size_t from) const {
    std::vector<Op> out;
    auto calls = fake->calls();
    for (std::size_t i = from; i < calls.size(); ++i) out.push_back(calls[i].op);
    return out;
  }

  // Fails every call of `op` (those matching `when`, if given) with `error`.
  void fail(Op op, NetlinkError error, std::function<bool(const FakeRouteClient::Call&)> when = {}) {
    // Each injector replaces any earlier one. It captures op, error and predicate by value, so it
    // outlives this call; set_injector({}) later removes it before cleanup.
    fake->set_injector([=](const FakeRouteClient::Call& c) -> std::optional<NetlinkError> {
      if (c.op == op && (!when || when(c))) return error;
      return std::nullopt;
    });
  }

  // Members are destroyed in reverse order: the fake first, then the capture, then the runtime.
  Runtime rt{2};
  log::Capture cap;
  std::shared_ptr<FakeRouteClient> fake = std::make_shared<FakeRouteClient>();
};

// Set-up sends five requests in a fixed order: the link index, one IPv4 dump, the server host
// route, the VPN default route, then the IPv6 dump, which finds no IPv6 route.
TEST_F(RouteManagerFakeTest, FullTunnelRequestsInOrder) {
  auto m = setup({"0.0.0.0/0"});
  const auto calls = fake->calls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].op, Op::LinkIndex);
  EXPECT_EQ(calls[0].link, "tun7");
  EXPECT_EQ(calls[1].op, Op::Dump);
  // The server host route goes through the uplink's gateway with no oif, at the VPN priority 50.
  EXPECT_EQ(calls[2].add, (RouteAdd{.destination = make_address_v4("198.51.100.7"),
                                    .prefix_len = 32,
                                    .gateway = make_address_v4("192.0.2.1"),
                                    .priority = 50}));
  const RouteAdd vpn_default{.destination = make_address_v4("0.0.0.0"),
                             .prefix_len = 0,
                             .gateway = make_address_v4("10.8.0.1"),
                             .oif = kTunIndex,
                             .priority = 50};
  EXPECT_EQ(calls[3].add, vpn_default);
  // No IPv6 route at all: nothing to block.
  EXPECT_EQ(calls[4].op, Op::DumpIpv6);

  // Suspend deletes the stored route exactly as dumped; resume re-adds what
  // set-up added.
  const RouteMessage stored = route_add_body(vpn_default);
  // With no IPv6 route tracked, the suspension dumps IPv4 only: two requests, the dump and the
  // delete of the default route.
  ASSERT_TRUE(block_on(m.suspend_default_route()));
  auto after = fake->calls();
  ASSERT_EQ(after.size(), 7u);
  EXPECT_EQ(after[5].op, Op::Dump);
  EXPECT_EQ(after[6].route, stored);
  // Resume sends no dump: one add of the tracked default route, taking the call count from 7 to 8.
  ASSERT_TRUE(block_on(m.resume_default_route()));
  after = fake->calls();
  ASSERT_EQ(after.size(), 8u);
  EXPECT_EQ(after[7].add, vpn_default);
  ASSERT_TRUE(block_on(m.restore_routes()));
}

const RouteAdd kHalfLow{.destination = make_address_v4("0.0.0.0"),
                        .prefix_len = 1,
                        .gateway = make_address_v4("10.8.0.1"),
                        .oif = kTunIndex,
                        .priority = 50};
const RouteAdd kHalfHigh{.destination = make_address_v4("128.0.0.0"),
                         .prefix_len = 1,
                         .gateway = make_address_v4("10.8.0.1"),
                         .oif = kTunIndex,
                         .priority = 50};

// The adds a set-up sent after the VPN default route.
std::vector<RouteAdd> adds_after_default(const std::vector<FakeRouteClient::Call>& calls) {
  std::vector<RouteAdd> out;
  // `after` is set only once the prefix-0 add has been passed, so the default itself and the
  // server host route before it stay out.
  bool after = false;
  for (const auto& c : calls) {
    if (c.op != Op::Add) continue;
    if (after) out.push_back(*c.add);
    if (c.add->prefix_len == 0) after = true;
  }
  return out;
}

// Six hosts, each in a new fake, against the VPN metric of 50: halves appear only when the lowest
// main-table prefix-0 metric is 50 or less; 49 adds them and 51 does not.
TEST_F(RouteManagerFakeTest, OnlyAMainTableDefaultAtOrBelowTheVpnMetricCallsForTheHalves) {
  const auto gw = make_address_v4("192.0.2.1");
  const auto any = make_address_v4("0.0.0.0");
  struct Case {
    const char* name;
    std::vector<DumpedRoute> host;
    std::optional<std::uint32_t> metric;  // logged when the halves are added
  };
  // A missing metric attribute counts as 0. A metric-0 default in table 100 is ignored, so the
  // main table's 100 decides. A device-only route at 10 beats the uplink's 100.
  const std::vector<Case> cases = {
      {"metric 100", {kUplinkDefault}, std::nullopt},
      {"metric 51", {{.destination = any, .gateway = gw, .priority = 51u, .oif = 2u}}, std::nullopt},
      {"metric 49", {{.destination = any, .gateway = gw, .priority = 49u, .oif = 2u}}, 49u},
      {"no metric attribute is metric 0", {{.destination = any, .gateway = gw, .oif = 2u}}, 0u},
      {"metric 0 in another table only",
       {{.destination = any, .gateway = make_address_v4("192.0.2.9"), .priority = 0u, .oif = 2u, .table = 100},
        kUplinkDefault},
       std::nullopt},
      {"the best of several, device-only included",
       {kUplinkDefault, {.destination = any, .priority = 10u, .oif = 3u}},
       10u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replacing the fixture's fake drops its uplink, so each case's host is exactly c.host. None
    // has IPv6, so no block is tracked.
    fake = std::make_shared<FakeRouteClient>();
    fake->set_link("tun7", kTunIndex);
    for (const auto& r : c.host) fake->put_route(make_dumped_route(r));
    cap.clear();
    RouteManager m(fake, "tun7");
    ASSERT_TRUE(block_on(m.setup_routes(kServer, {"0.0.0.0/0"}, make_address("10.8.0.1"))));
    const auto halves = adds_after_default(fake->calls());
    if (c.metric) {
      EXPECT_EQ(halves, (std::vector{kHalfLow, kHalfHigh}));
      EXPECT_TRUE(cap.contains(
          fmt::format("Host default route has metric {}: adding 0.0.0.0/1 and 128.0.0.0/1 via VPN", *c.metric)));
      // Four entries with the halves (server, default, two halves); two without them.
      EXPECT_EQ(m.tracked_routes().size(), 4u);
    } else {
      EXPECT_TRUE(halves.empty());
      EXPECT_FALSE(cap.contains("Host default route has metric"));
      EXPECT_EQ(m.tracked_routes().size(), 2u);
    }
    ASSERT_TRUE(block_on(m.restore_routes()));
    // Removal deletes every route of ours, so the fake ends with exactly the case's host routes.
    EXPECT_EQ(fake->routes().size(), c.host.size()) << "only the host's routes are left";
  }
}

TEST_F(RouteManagerFakeTest, HalvesAreSuspendedResumedAndRemovedWithTheDefaultRoute) {
  // A new fake whose uplink has no metric, which counts as metric 0, so set-up adds both halves.
  fake = std::make_shared<FakeRouteClient>();
  fake->set_link("tun7", kTunIndex);
  DumpedRoute metric0 = kUplinkDefault;
  metric0.priority.reset();
  fake->put_route(make_dumped_route(metric0));
  auto m = setup({"0.0.0.0/0"});
  // The fake keeps routes in the order they were put, which fixes the indexes used below.
  const auto vpn_routes = fake->routes();  // uplink, server, default, low half, high half
  ASSERT_EQ(vpn_routes.size(), 5u);

  auto from = fake->calls().size();
  ASSERT_TRUE(block_on(m.suspend_default_route()));
  // One IPv4 dump, then the halves are deleted before the default route, low half first.
  EXPECT_EQ(ops_since(from), (std::vector{Op::Dump, Op::Delete, Op::Delete, Op::Delete}));
  const auto calls = fake->calls();
  EXPECT_EQ(calls[from + 1].route, vpn_routes[3]);
  EXPECT_EQ(calls[from + 2].route, vpn_routes[4]);
  EXPECT_EQ(calls[from + 3].route, vpn_routes[2]);
  // The uplink and the server host route stay, so traffic to the server still leaves by the uplink
  // while the tunnel is suspended.
  EXPECT_EQ(fake->routes(), (std::vector{vpn_routes[0], vpn_routes[1]}));
  EXPECT_THAT(shown(),
              ElementsAre("VPN default route suspended — traffic takes the host's own default route during reconnect"));

  from = fake->calls().size();
  ASSERT_TRUE(block_on(m.resume_default_route()));
  const auto resumed = fake->calls();
  // Resume re-adds the default route first and then the halves; all four tracked entries are kept
  // throughout.
  ASSERT_EQ(ops_since(from), (std::vector{Op::Add, Op::Add, Op::Add}));
  EXPECT_EQ(resumed[from].add, (RouteAdd{.destination = make_address_v4("0.0.0.0"),
                                         .prefix_len = 0,
                                         .gateway = make_address_v4("10.8.0.1"),
                                         .oif = kTunIndex,
                                         .priority = 50}));
  EXPECT_EQ(resumed[from + 1].add, kHalfLow);
  EXPECT_EQ(resumed[from + 2].add, kHalfHigh);
  EXPECT_EQ(fake->routes().size(), 5u);
  EXPECT_EQ(m.tracked_routes().size(), 4u);

  ASSERT_TRUE(block_on(m.restore_routes()));
  EXPECT_EQ(fake->routes(), std::vector{vpn_routes[0]});
}

// A failing half, on delete or on add, is reported, but the operation's other routes still go
// through.
TEST_F(RouteManagerFakeTest, AFailingHalfDoesNotStopTheOtherRoutes) {
  const auto refused = NetlinkError::reply(-ENETUNREACH);
  // Matches the low half by destination and prefix, taken from the add for an Add call or from the
  // dumped route for a Delete.
  const auto is_low_half = [](const FakeRouteClient::Call& c) {
    const auto key = c.add ? TrackedRoute{c.add->destination, c.add->prefix_len} : route_key(*c.route);
    return key == TrackedRoute{make_address_v4("0.0.0.0"), 1};
  };
  struct Case {
    const char* name;
    Op failing;
    std::function<asio::awaitable<Result<void>>(RouteManager&)> run;
    std::string want;
    std::size_t routes_after;  // in the fake, the uplink's included
  };
  // Suspend's error uses diagnostic() and resume's uses message(). After suspend, 3 routes stay
  // (uplink, server, low half); after resume, 4 (uplink, server, default, high half).
  const std::vector<Case> cases = {
      {"suspend: the default route and the other half go", Op::Delete,
       [](RouteManager& m) { return m.suspend_default_route(); },
       "Failed to suspend VPN default route: " + refused.diagnostic(), 3},
      {"resume: the default route and the other half come back", Op::Add,
       [](RouteManager& m) { return m.resume_default_route(); },
       "Failed to resume VPN default route: " + refused.message(), 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake = std::make_shared<FakeRouteClient>();
    fake->set_link("tun7", kTunIndex);
    fake->put_route(make_dumped_route({.destination = make_address_v4("0.0.0.0"),
                                       .gateway = make_address_v4("192.0.2.1"),
                                       .priority = 0u,
                                       .oif = 2u}));
    auto m = setup({"0.0.0.0/0"});
    // The resume case needs the routes suspended first, before any failure is injected.
    if (c.failing == Op::Add) {
      ASSERT_TRUE(block_on(m.suspend_default_route()));
    }
    fail(c.failing, refused, is_low_half);
    auto r = block_on(c.run(m));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), c.want);
    EXPECT_EQ(fake->routes().size(), c.routes_after);
    // Neither operation changes the tracked list, whatever it fails on.
    EXPECT_EQ(m.tracked_routes().size(), 4u);
    fake->set_injector({});
    ASSERT_TRUE(block_on(m.restore_routes()));
    EXPECT_EQ(fake->routes().size(), 1u);
  }
}

TEST_F(RouteManagerFakeTest, AHalfThatCannotBeAddedFailsTheSetUp) {
  fake = std::make_shared<FakeRouteClient>();
  fake->set_link("tun7", kTunIndex);
  fake->put_route(make_dumped_route(
      {.destination = make_address_v4("0.0.0.0"), .gateway = make_address_v4("192.0.2.1"), .priority = 0u, .oif = 2u}));
  const auto refused = NetlinkError::reply(-ENETUNREACH);
  fail(Op::Add, refused, [](const FakeRouteClient::Call& c) { return c.add == kHalfHigh; });
  RouteManager m(fake, "tun7");
  auto r = block_on(m.setup_routes(kServer, {"0.0.0.0/0"}, make_address("10.8.0.1")));
  ASSERT_FALSE(r);
  // The error names the route and carries the kernel's diagnostic. The high half is the last add,
  // so set-up stops there without its success line.
  EXPECT_EQ(r.error().full(), "Failed to add VPN route 128.0.0.0/1: " + refused.diagnostic());
  EXPECT_FALSE(cap.contains("✅ VPN routes configured successfully"));
  // What was added stays tracked, so removal still finds it.
  EXPECT_EQ(m.tracked_routes(), (std::vector<TrackedRoute>{{make_address_v4("198.51.100.7"), 32},
                                                           {make_address_v4("0.0.0.0"), 0},
                                                           {make_address_v4("0.0.0.0"), 1}}));
  ASSERT_TRUE(block_on(m.restore_routes()));
  EXPECT_EQ(fake->routes().size(), 1u);
}

// A split tunnel tracks no default route or halves: suspend and resume send no request and log
// nothing, not even at DEBUG.
TEST_F(RouteManagerFakeTest, SplitTunnelSuspendAndResumeSendNothing) {
  auto m = setup({"10.9.0.0/16"});
  const auto before = fake->calls().size();
  ASSERT_TRUE(block_on(m.suspend_default_route()));
  ASSERT_TRUE(block_on(m.resume_default_route()));
  EXPECT_EQ(fake->calls().size(), before);
  EXPECT_TRUE(cap.messages().empty());
  ASSERT_TRUE(block_on(m.restore_routes()));
}

TEST_F(RouteManagerFakeTest, FailedDeleteIsLoggedAndTheListStillCleared) {
  // Two split prefixes plus the server host route make three tracked entries.
  auto m = setup({"10.9.0.0/16", "172.16.0.0/12"});
  ASSERT_EQ(m.tracked_routes().size(), 3u);
  const auto busy = NetlinkError::reply(-EBUSY);
  fail(Op::Delete, busy, [](const FakeRouteClient::Call& c) {
    return route_key(*c.route) == TrackedRoute{make_address_v4("10.9.0.0"), 16};
  });
  const auto before = fake->calls().size();

  // A failed delete does not fail removal: it becomes one WARN line, the other deletes still run,
  // and the list is emptied anyway.
  ASSERT_TRUE(block_on(m.restore_routes()));
  EXPECT_THAT(shown(), ElementsAre("Removing 3 tracked VPN routes...",
                                   "Failed to delete tracked route: " + busy.diagnostic(), "✅ VPN routes removed"));
  EXPECT_EQ(cap.messages(log::Level::Warn, kTarget).size(), 1u);
  EXPECT_TRUE(m.tracked_routes().empty());
  EXPECT_EQ(ops_since(before), (std::vector{Op::Dump, Op::Delete, Op::Delete, Op::Delete}))
      << "one dump, then every delete, the failed one included";
  // Only the uplink's route and the one that could not be deleted are left.
  ASSERT_EQ(fake->routes().size(), 2u);
  // The route that could not be deleted stays in the fake after the uplink, but is no longer
  // tracked.
  EXPECT_EQ(route_key(fake->routes()[1]), (TrackedRoute{make_address_v4("10.9.0.0"), 16}));
}

TEST_F(RouteManagerFakeTest, FailedDumpKeepsTheTrackedRoutes) {
  const auto interrupted = NetlinkError::reply(-EINTR);
  {
    auto m = setup({"0.0.0.0/0"});
    // Every IPv4 dump is refused; no IPv6 route is tracked, so no IPv6 dump is made either.
    fail(Op::Dump, interrupted);
    const auto before = fake->calls().size();
    auto r = block_on(m.restore_routes());
    ASSERT_FALSE(r);
    // The dump's error comes back unchanged, without a prefix, and nothing is deleted or
    // forgotten.
    EXPECT_EQ(r.error().full(), interrupted.message());
    EXPECT_EQ(m.tracked_routes().size(), 2u);
    EXPECT_EQ(ops_since(before), std::vector{Op::Dump}) << "nothing is deleted";
  }
  // Leaving the scope drops the manager with its two entries still tracked, which its destructor
  // reports.
  EXPECT_TRUE(cap.contains("RouteManager dropped with 2 unrestored routes — call restore_routes() before dropping"));
}

TEST_F(RouteManagerFakeTest, OperationErrors) {
  const auto refused = NetlinkError::reply(-ENETUNREACH);
  struct Case {
    const char* name;
    Op failing;
    std::function<asio::awaitable<Result<void>>(RouteManager&)> run;
    std::string want;
  };
  // Dump errors come back as they are; a delete failure is wrapped with diagnostic(), an add
  // failure with message().
  const std::vector<Case> cases = {
      {"suspend: dump error unchanged", Op::Dump, [](RouteManager& m) { return m.suspend_default_route(); },
       refused.message()},
      {"suspend: delete error in diagnostic form", Op::Delete,
       [](RouteManager& m) { return m.suspend_default_route(); },
       "Failed to suspend VPN default route: " + refused.diagnostic()},
      {"resume: add error message", Op::Add, [](RouteManager& m) { return m.resume_default_route(); },
       "Failed to resume VPN default route: " + refused.message()},
      {"server route re-add error message", Op::Add, [](RouteManager& m) { return m.restore_server_route(); },
       "Failed to re-add server route: " + refused.message()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake = std::make_shared<FakeRouteClient>();
    fake->set_link("tun7", kTunIndex);
    fake->put_route(make_dumped_route(kUplinkDefault));
    // The injected error comes before the fake's own answer, so the adds
    // fail although their routes exist.
    auto m = setup({"0.0.0.0/0"});
    fail(c.failing, refused);
    auto r = block_on(c.run(m));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), c.want);
    EXPECT_EQ(m.tracked_routes().size(), 2u) << "no operation but removal changes the list";
    fake->set_injector({});
    ASSERT_TRUE(block_on(m.restore_routes()));
  }
}

TEST_F(RouteManagerFakeTest, SetupErrors) {
  const auto refused = NetlinkError::reply(-EPERM);
  struct Case {
    const char* name;
    std::function<void(FakeRouteClient&)> arrange;
    std::string want;
    std::size_t requests;       // sent before stopping
    bool server_known = false;  // set before the host route is added
  };
  // `requests` counts the requests sent before stopping: the link index, then the dump, then the
  // server route add. server_ip and original_gateway are set only once the dump has found the
  // gateway.
  const std::vector<Case> cases = {
      {"link reply without a link", [](FakeRouteClient&) {},
       "Failed to get TUN interface index: Interface tun7 not found", 1},
      {"link request refused",
       [&](FakeRouteClient& f) {
         f.set_link("tun7", kTunIndex);
         // The link is known, yet its request is refused, so set-up stops after one request.
         f.set_injector([=](const auto& c) { return c.op == Op::LinkIndex ? std::optional(refused) : std::nullopt; });
       },
       "Failed to get TUN interface index: " + refused.message(), 1},
      {"route dump refused",
       [&](FakeRouteClient& f) {
         f.set_link("tun7", kTunIndex);
         f.set_injector([=](const auto& c) { return c.op == Op::Dump ? std::optional(refused) : std::nullopt; });
       },
       "Failed to get current gateway: " + refused.message(), 2},
      {"server route refused",
       [&](FakeRouteClient& f) {
         f.set_link("tun7", kTunIndex);
         // This host default has no metric, but set-up stops at the server route, before the full
         // tunnel.
         f.put_route(
             make_dumped_route({.destination = make_address_v4("0.0.0.0"), .gateway = make_address_v4("192.0.2.1")}));
         f.set_injector([=](const auto& c) { return c.op == Op::Add ? std::optional(refused) : std::nullopt; });
       },
       "Failed to add server route: " + refused.message(), 3, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = std::make_shared<FakeRouteClient>();
    c.arrange(*f);
    RouteManager m(f, "tun7");
    auto r = block_on(m.setup_routes(kServer, {"0.0.0.0/0"}, make_address("10.8.0.1")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), c.want);
    EXPECT_EQ(f->calls().size(), c.requests);
    // No failure here leaves a tracked entry: even the refused server route add is not tracked.
    EXPECT_TRUE(m.tracked_routes().empty());
    EXPECT_EQ(m.server_ip().has_value(), c.server_known);
    EXPECT_EQ(m.original_gateway().has_value(), c.server_known);
  }
}

// Each route as text, with a name lookup that knows no index, so interfaces print by number (the
// "dev #5" below).
std::vector<std::string> routes_text(const std::vector<RouteMessage>& routes) {
  std::vector<std::string> out;
  for (const auto& r : routes) out.push_back(describe_route(r, [](std::uint32_t) { return std::nullopt; }));
  return out;
}

// The IPv6 block goes in right after the full tunnel's routes, and comes and
// goes with them; a user's route with the same prefix and metric is spared.
TEST_F(RouteManagerFakeTest, Ipv6BlockFollowsTheFullTunnel) {
  // The link-local route is what shows the host has IPv6.
  fake->put_route(make_dumped_route(kUplinkLinkLocal));
  // A user's unreachable ::/1 at metric 50, but in table 100 with another protocol: same prefix
  // and metric as our low block, and it must survive.
  const auto users = make_dumped_route({.destination = make_address_v6("::"),
                                        .prefix_len = 1,
                                        .priority = 50u,
                                        .table = 100,
                                        .protocol = RTPROT_BOOT,
                                        .type = RTN_UNREACHABLE});
  fake->put_route(users);
  RouteManager m(fake, "tun7");
  ASSERT_TRUE(block_on(m.setup_routes(kServer, {"0.0.0.0/0"}, make_address("10.8.0.1"))));
  const auto calls = fake->calls();
  // Seven requests: link, dump, server route, default route, the IPv6 dump, then the two
  // unreachable halves.
  ASSERT_EQ(calls.size(), 7u);
  EXPECT_EQ(calls[3].add->prefix_len, 0) << "the VPN default route first";
  EXPECT_EQ(calls[4].op, Op::DumpIpv6);
  EXPECT_EQ(calls[5].unreachable, kBlockLow);
  EXPECT_EQ(calls[6].unreachable, kBlockHigh);
  EXPECT_THAT(m.tracked_routes(), ::testing::ElementsAre(TrackedRoute{make_address_v4("198.51.100.7"), 32},
                                                         kVpnDefaultRoute, kIpv6Block[0], kIpv6Block[1]));
  // The block's line is the sixth INFO line that set-up logs under the manager's target.
  EXPECT_EQ(cap.messages(log::Level::Info, kTarget).at(5), kBlocked);
  const std::vector<std::string> blocked = {"unreachable ::/1", "unreachable 8000::/1"};
  // Lists IPv6 routes of our protocol only, so the user's block never counts.
  const auto ipv6_routes = [&] {
    std::vector<std::string> out;
    for (const auto& r : fake->routes()) {
      if (r.header().rtm_family == AF_INET6 && has_vpn_protocol(r)) out.push_back(routes_text({r})[0]);
    }
    return out;
  };
  EXPECT_EQ(ipv6_routes(), blocked);

  cap.clear();
  ASSERT_TRUE(block_on(m.suspend_default_route()));
  EXPECT_EQ(ipv6_routes(), std::vector<std::string>{}) << "lifted with the default route";
  EXPECT_THAT(shown(),
              ElementsAre("VPN default route suspended — traffic takes the host's own default route during reconnect"));
  auto from = fake->calls().size();
  // Resume sends no IPv6 dump: the block was tried at set-up, so the tracked halves are re-added
  // after the default route.
  ASSERT_TRUE(block_on(m.resume_default_route()));
  EXPECT_EQ(ops_since(from), (std::vector{Op::Add, Op::AddUnreachable, Op::AddUnreachable}));
  EXPECT_EQ(ipv6_routes(), blocked);
  from = fake->calls().size();
  // A second resume with everything in place sends the same three adds and still succeeds.
  ASSERT_TRUE(block_on(m.resume_default_route()));
  EXPECT_EQ(ops_since(from), (std::vector{Op::Add, Op::AddUnreachable, Op::AddUnreachable}));
  EXPECT_EQ(ipv6_routes(), blocked) << "an existing block counts as resumed";

  cap.clear();
  ASSERT_TRUE(block_on(m.restore_routes()));
  // Removal counts four entries: the server route, the default route and the two IPv6 halves.
  EXPECT_THAT(shown(), ElementsAre("Removing 4 tracked VPN routes...", "✅ VPN routes removed"));
  EXPECT_EQ(fake->routes(),
            (std::vector{make_dumped_route(kUplinkDefault), make_dumped_route(kUplinkLinkLocal), users}));
}

TEST_F(RouteManagerFakeTest, Ipv6IsBlockedOnlyInAFullTunnelToAnIpv4ServerOnAHostWithIpv6) {
  const auto refused = NetlinkError::reply(-EPERM);
  struct Case {
    const char* name;
    net::Endpoint endpoint;
    std::vector<std::string> routes;
    bool host_has_ipv6;
    std::optional<NetlinkError> dump_error, add_error;
    log::Level level;  // of the one line about IPv6
    std::vector<std::string> lines;
    std::size_t blocked;  // routes tracked
  };
  const std::string bypass = " — IPv6 traffic may bypass the VPN";
  // Only a full tunnel to an IPv4 server on a host with an IPv6 route gets the block. EAFNOSUPPORT
  // on the adds counts as no IPv6, at DEBUG. Any other failure gives one WARN, for the dump or per
  // half, and set-up still succeeds.
  const std::vector<Case> cases = {
      {"full tunnel with IPv6", kServer, {"0.0.0.0/0"}, true, {}, {}, log::Level::Info, {kBlocked}, 2},
      {"no IPv6 route at all", kServer, {"0.0.0.0/0"}, false, {}, {}, log::Level::Debug, {kNoIpv6}, 0},
      {"the kernel refuses the family",
       kServer,
       {"0.0.0.0/0"},
       true,
       {},
       NetlinkError::reply(-EAFNOSUPPORT),
       log::Level::Debug,
       {kNoIpv6},
       0},
      {"the server is reached over IPv6",
       net::Endpoint{make_address("2001:db8::7"), 443},
       {"0.0.0.0/0"},
       true,
       {},
       {},
       log::Level::Warn,
       {"IPv6 is not blocked: the server is reached over IPv6, which the block would cut off — IPv6 traffic "
        "bypasses the VPN"},
       0},
      {"the IPv6 dump fails",
       kServer,
       {"0.0.0.0/0"},
       true,
       refused,
       {},
       log::Level::Warn,
       {"IPv6 is not blocked: " + refused.diagnostic() + bypass},
       0},
      {"the adds fail",
       kServer,
       {"0.0.0.0/0"},
       true,
       {},
       refused,
       log::Level::Warn,
       {"Failed to block IPv6 ::/1: " + refused.diagnostic() + bypass,
        "Failed to block IPv6 8000::/1: " + refused.diagnostic() + bypass},
       0},
      {"split tunnel", kServer, {"10.9.0.0/16"}, true, {}, {}, log::Level::Info, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake = std::make_shared<FakeRouteClient>();
    fake->set_link("tun7", kTunIndex);
    fake->put_route(make_dumped_route(kUplinkDefault));
    if (c.host_has_ipv6) fake->put_route(make_dumped_route(kUplinkLinkLocal));
    // The injector captures the case by reference; it is cleared before the case's removal, and
    // the next case installs its own.
    fake->set_injector([&](const FakeRouteClient::Call& call) -> std::optional<NetlinkError> {
      if (call.op == Op::DumpIpv6) return c.dump_error;
      if (call.op == Op::AddUnreachable) return c.add_error;
      return std::nullopt;
    });
    cap.clear();
    RouteManager m(fake, "tun7");
    auto r = block_on(m.setup_routes(c.endpoint, c.routes, make_address("10.8.0.1")));
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_TRUE(cap.contains("✅ VPN routes configured successfully"));
    std::vector<std::string> about_ipv6;
    for (const auto& rec : cap.records()) {
      // Every line mentioning IPv6 must be at the case's level; lines mentioning "server
      // addresses" are left out.
      if (rec.message.find("IPv6") != std::string::npos && rec.message.find("server addresses") == std::string::npos) {
        EXPECT_EQ(rec.level, c.level) << rec.message;
        about_ipv6.push_back(rec.message);
      }
    }
    EXPECT_EQ(about_ipv6, c.lines);
    // Only IPv6 entries count, which here are just the block's halves.
    const auto ipv6_tracked = std::ranges::count_if(m.tracked_routes(), [](auto& t) { return t.destination.is_v6(); });
    EXPECT_EQ(static_cast<std::size_t>(ipv6_tracked), c.blocked);
    fake->set_injector({});
    ASSERT_TRUE(block_on(m.restore_routes()));
    // After removal no route of our protocol is left, whatever happened to the block.
    for (const auto& route : fake->routes()) EXPECT_FALSE(has_vpn_protocol(route)) << routes_text({route})[0];
  }
}

// A user's route at our metric with a prefix the manager tracks, dumped
// before ours, is left alone by suspend, resume and removal: only a route of
// our protocol in the main table is ours.
TEST_F(RouteManagerFakeTest, AUsersRoutesAtOurMetricSurviveSuspendAndRemoval) {
  const auto any = make_address_v4("0.0.0.0");
  const auto gw = make_address_v4("192.0.2.9");
  struct Case {
    const char* name;
    DumpedRoute route;
  };
  const std::vector<Case> cases = {
      {"a default route in another table",
       {.destination = any, .gateway = gw, .priority = 50u, .oif = 2u, .table = 100, .protocol = RTPROT_STATIC}},
      {"a route to the server in another table",
       {.destination = make_address_v4("198.51.100.7"),
        .prefix_len = 32,
        .gateway = gw,
        .priority = 50u,
        .oif = 2u,
        .table = 100,
        .protocol = RTPROT_STATIC}},
      {"a default route of another protocol in the main table",
       {.destination = any, .gateway = gw, .priority = 50u, .oif = 2u, .protocol = RTPROT_STATIC, .tos = 0x10}},
      {"a half of another protocol in the main table",
       {.destination = any,
        .prefix_len = 1,
        .gateway = gw,
        .priority = 50u,
        .oif = 2u,
        .protocol = RTPROT_DHCP,
        .tos = 0x10}},
      {"a default route of our protocol in another table",
       {.destination = any, .gateway = gw, .priority = 50u, .oif = 2u, .table = 100, .protocol = VPN_ROUTE_PROTOCOL}},
  };
  // At metric 0 the host's default calls for the halves too: every prefix
  // above is tracked.
  DumpedRoute uplink = kUplinkDefault;
  // Metric 0 on the uplink, so the halves are added.
  uplink.priority = 0u;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake = std::make_shared<FakeRouteClient>();
    fake->set_link("tun7", kTunIndex);
    const RouteMessage users = make_dumped_route(c.route);
    // The user's route is put first, so every dump meets it before ours.
    fake->put_route(users);
    fake->put_route(make_dumped_route(uplink));
    auto m = setup({"0.0.0.0/0"});
    ASSERT_EQ(m.tracked_routes().size(), 4u);
    // Routes are in the order users, uplink, then the server host route at index 2.
    const RouteMessage server_route = fake->routes().at(2);
    ASSERT_EQ(route_key(server_route), (TrackedRoute{make_address_v4("198.51.100.7"), 32}));

    ASSERT_TRUE(block_on(m.suspend_default_route()));
    // Suspend deletes only our default route and halves; the user's route and our server route
    // remain, in order.
    EXPECT_EQ(fake->routes(), (std::vector{users, make_dumped_route(uplink), server_route}));
    ASSERT_TRUE(block_on(m.resume_default_route()));
    // Resume brings back the default route and both halves: six routes.
    EXPECT_EQ(fake->routes().size(), 6u);
    ASSERT_TRUE(block_on(m.restore_routes()));
    EXPECT_EQ(fake->routes(), (std::vector{users, make_dumped_route(uplink)}));
    EXPECT_THAT(shown(), ::testing::Contains("✅ VPN routes removed"));
  }
}

// The two families are cleaned up apart: a dump that fails leaves its own
// family (and, at removal, its entries tracked), never the other.
TEST_F(RouteManagerFakeTest, AFailedDumpOfOneFamilyStillLetsTheOtherGo) {
  // The link-local route gives the host IPv6, so each set-up adds the block too.
  fake->put_route(make_dumped_route(kUplinkLinkLocal));
  const auto interrupted = NetlinkError::reply(-EINTR);
  struct Case {
    const char* name;
    Op failing;
    bool removal;  // else a suspension
    bool ipv4_left, ipv6_left;
  };
  const std::vector<Case> cases = {
      {"removal, IPv6 dump", Op::DumpIpv6, true, false, true},
      {"removal, IPv4 dump", Op::Dump, true, true, false},
      {"suspension, IPv4 dump", Op::Dump, false, true, false},
  };
  // Our routes of one family, leaving out the /32 server host route: 1 IPv4 (the default) and 2
  // IPv6 (the block) after set-up.
  const auto count = [&](bool ipv6) {
    return std::ranges::count_if(fake->routes(), [&](const RouteMessage& r) {
      return has_vpn_protocol(r) && r.dst_len() < 32 && (r.header().rtm_family == AF_INET6) == ipv6;
    });
  };
  // Tracked entries of one family: two IPv4 (server, default) and two IPv6.
  const auto tracked = [](const RouteManager& m, bool ipv6) {
    return std::ranges::count_if(m.tracked_routes(),
                                 [&](const TrackedRoute& t) { return t.destination.is_v6() == ipv6; });
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share the fixture's fake; each ends with a removal, so each set-up starts from the
    // uplink and link-local routes only.
    auto m = setup({"0.0.0.0/0"});
    ASSERT_EQ(count(false), 1);  // the default route
    ASSERT_EQ(count(true), 2);   // the IPv6 block
    fail(c.failing, interrupted);
    auto r = block_on(c.removal ? m.restore_routes() : m.suspend_default_route());
    ASSERT_FALSE(r);
    // The failing dump's error comes back unchanged, while the other family's routes are still
    // deleted.
    EXPECT_EQ(r.error().full(), interrupted.message());
    EXPECT_EQ(count(false), c.ipv4_left ? 1 : 0);
    EXPECT_EQ(count(true), c.ipv6_left ? 2 : 0);
    // At removal, the family whose dump failed keeps its entries, so the final removal can still
    // find them; a suspension never changes the list.
    if (c.removal) {
      EXPECT_EQ(tracked(m, false), c.ipv4_left ? 2 : 0) << "a family that was not removed stays tracked";
      EXPECT_EQ(tracked(m, true), c.ipv6_left ? 2 : 0);
      EXPECT_FALSE(cap.contains("✅ VPN routes removed"));
    }
    fake->set_injector({});
    // With the injector gone, removal clears the family left behind.
    ASSERT_TRUE(block_on(m.restore_routes()));
    for (const auto& route : fake->routes()) EXPECT_FALSE(has_vpn_protocol(route)) << routes_text({route})[0];
  }
}

// Every route added or deleted, as it was sent, with the operation and the
// kernel's answer.
TEST_F(RouteManagerFakeTest, EveryRouteAddAndDeleteIsADebugLine) {
  fake->put_route(make_dumped_route(kUplinkLinkLocal));
  // Names index 5 as tun7, so the logged VPN routes read "dev tun7".
  const auto names = [](std::uint32_t index) -> std::optional<std::string> {
    if (index == kTunIndex) return "tun7";
    return std::nullopt;
  };
  // A LoggedRouteClient passed in is used by the manager as it is, so the names given here appear
  // in its DEBUG lines.
  RouteManager m(std::make_shared<LoggedRouteClient>(fake, names), "tun7");
  // Returns the manager's DEBUG lines since the last call and clears the capture.
  const auto debug = [&] {
    auto lines = cap.messages(log::Level::Debug, kTarget);
    cap.clear();
    return lines;
  };
  const std::string server = "198.51.100.7/32 via 192.0.2.1 no device metric 50 table main proto 86";
  const std::string vpn_default = "0.0.0.0/0 via 10.8.0.1 dev tun7 metric 50 table main proto 86";
  const std::string block_low = "unreachable ::/1 no device metric 50 table main proto 86";
  const std::string block_high = "unreachable 8000::/1 no device metric 50 table main proto 86";

  // Set-up logs only its four adds: the link lookup and the dumps are neither adds nor deletes.
  ASSERT_TRUE(block_on(m.setup_routes(kServer, {"0.0.0.0/0"}, make_address("10.8.0.1"))));
  EXPECT_THAT(
      debug(),
      ElementsAre("Route add (set-up): " + server + " — done", "Route add (set-up): " + vpn_default + " — done",
                  "Route add (set-up): " + block_low + " — done", "Route add (set-up): " + block_high + " — done"));
  ASSERT_TRUE(block_on(m.suspend_default_route()));
  EXPECT_THAT(debug(), ElementsAre("Route delete (suspend): " + vpn_default + " — done",
                                   "Route delete (suspend): " + block_low + " — done",
                                   "Route delete (suspend): " + block_high + " — done"));
  // The server route is not deleted on suspend, so the re-add finds it and logs "already there",
  // yet succeeds.
  ASSERT_TRUE(block_on(m.restore_server_route()));
  ASSERT_TRUE(block_on(m.resume_default_route()));
  EXPECT_THAT(debug(), ElementsAre("Route add (re-add): " + server + " — already there",
                                   "Route add (resume): " + vpn_default + " — done",
                                   "Route add (resume): " + block_low + " — done",
                                   "Route add (resume): " + block_high + " — done"));
  const auto refused = NetlinkError::reply(-EPERM);
  // Refuses only the delete of the prefix-0 route; removal still succeeds, and that line ends with
  // the diagnostic.
  fail(Op::Delete, refused, [](const FakeRouteClient::Call& c) { return c.route->dst_len() == 0; });
  ASSERT_TRUE(block_on(m.restore_routes()));
  // Deletes follow dump order: the server route, the default route, then the two halves of the
  // block.
  EXPECT_THAT(debug(), ElementsAre("Route delete (removal): " + server + " — done",
                                   "Route delete (removal): " + vpn_default + " — failed: " + refused.diagnostic(),
                                   "Route delete (removal): " + block_low + " — done",
                                   "Route delete (removal): " + block_high + " — done"));
}

// The routes of ours in the fake, as `ip route` would list them.
std::vector<std::string> our_routes(const FakeRouteClient& fake) {
  std::vector<std::string> out;
  for (const auto& r : fake.routes()) {
    // Selects by VPN priority and sorts the result, so comparisons ignore the order in which
    // routes were added.
    if (has_vpn_priority(r)) out.push_back(routes_text({r})[0]);
  }
  std::ranges::sort(out);
  return out;
}

// Each reconnection brings its server along: the host route that keeps the
// connection out of the resumed full tunnel for an IPv4 server, and the
// IPv6 block in place for an IPv4 server only. Every step is a connection
// end and a reconnection as the session drives them.
TEST_F(RouteManagerFakeTest, TheServerHostRouteAndTheIpv6BlockFollowEachConnection) {
  const net::Endpoint v4_first = kServer;
  const net::Endpoint v4_other{make_address("203.0.113.5"), 8443};
  const net::Endpoint v6{make_address("2001:db8:9:1:2:3:4:5"), 10443};
  const std::string vpn_default = "0.0.0.0/0 via 10.8.0.1 dev #5";
  const std::string host_first = "198.51.100.7/32 via 192.0.2.1";
  const std::string host_other = "203.0.113.5/32 via 192.0.2.1";
  const std::vector<std::string> block = {"unreachable ::/1", "unreachable 8000::/1"};
  const std::string not_blocked =
      "IPv6 is not blocked: the server is reached over IPv6, which the block would cut off — IPv6 traffic bypasses "
      "the VPN";
  // Joins two lists and sorts them, to match the sorted output of our_routes.
  const auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    std::ranges::sort(a);
    return a;
  };
  struct Step {
    net::Endpoint server;
    std::vector<std::string> routes;  // ours, once the connection is up
    std::vector<std::string> lines;   // the manager's INFO and WARN lines of the reconnection
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;  // the first is the set-up
  };
  // First case: the IPv6 server keeps the first server's host route, and the return to IPv4
  // restores the block with no new host route. Second: an IPv6 first server gets no host route and
  // no block; the IPv4 server then gets a host route through the gateway set-up found, plus the
  // block at resume, since it was never tried. Third: both IPv4 host routes stay.
  const std::vector<Case> cases = {
      {"IPv4, an IPv6 fallback, IPv4 again",
       {{v4_first, with({host_first, vpn_default}, block), {}},
        {v6,
         {host_first, vpn_default},
         {"VPN default route suspended — traffic takes the host's own default route during reconnect",
          "VPN default route restored after reconnect", not_blocked}},
        {v4_first,
         with({host_first, vpn_default}, block),
         {"VPN default route suspended — traffic takes the host's own default route during reconnect",
          "VPN default route restored after reconnect"}}}},
      {"IPv6 first, then IPv4",
       {{v6, {vpn_default}, {}},
        {v4_other,
         with({host_other, vpn_default}, block),
         {"VPN default route suspended — traffic takes the host's own default route during reconnect",
          "Server host route 203.0.113.5/32 via 192.0.2.1 added for the new server address",
          "VPN default route restored after reconnect", kBlocked}}}},
      {"IPv4, then another IPv4 address",
       {{v4_first, with({host_first, vpn_default}, block), {}},
        {v4_other,
         with({host_first, host_other, vpn_default}, block),
         {"VPN default route suspended — traffic takes the host's own default route during reconnect",
          "Server host route 203.0.113.5/32 via 192.0.2.1 added for the new server address",
          "VPN default route restored after reconnect"}},
        {v4_other,
         with({host_first, host_other, vpn_default}, block),
         {"VPN default route suspended — traffic takes the host's own default route during reconnect",
          "VPN default route restored after reconnect"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake = std::make_shared<FakeRouteClient>();
    fake->set_link("tun7", kTunIndex);
    fake->put_route(make_dumped_route(kUplinkDefault));
    fake->put_route(make_dumped_route(kUplinkLinkLocal));
    RouteManager m(fake, "tun7");
    ASSERT_TRUE(block_on(m.setup_routes(c.steps[0].server, {"0.0.0.0/0"}, make_address("10.8.0.1"))));
    EXPECT_EQ(our_routes(*fake), with(c.steps[0].routes, {}));
    for (std::size_t i = 1; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      SCOPED_TRACE(net::endpoint_text(step.server));
      cap.clear();
      // The order the session uses: suspend, follow the new server, then resume.
      ASSERT_TRUE(block_on(m.suspend_default_route()));
      ASSERT_TRUE(block_on(m.follow_server(step.server)));
      ASSERT_TRUE(block_on(m.resume_default_route()));
      EXPECT_EQ(our_routes(*fake), with(step.routes, {}));
      EXPECT_EQ(shown(), step.lines);
    }
    // Nothing of ours is left, so every route added over all steps was tracked.
    ASSERT_TRUE(block_on(m.restore_routes()));
    EXPECT_EQ(our_routes(*fake), std::vector<std::string>{}) << "every route of ours is tracked";
  }
}

// The pass head keeps the current server's host route, not the first one's.
TEST_F(RouteManagerFakeTest, RestoreServerRouteKeepsTheCurrentServersRoute) {
  auto m = setup({"0.0.0.0/0"});
  // After following, server_ip is the new address, whose host route is added through 192.0.2.1.
  ASSERT_TRUE(block_on(m.follow_server(net::Endpoint{make_address("203.0.113.5"), 443})));
  EXPECT_EQ(m.server_ip(), make_address_v4("203.0.113.5"));
  for (const auto& route : fake->routes()) {
    if (route_key(route) == TrackedRoute{make_address_v4("203.0.113.5"), 32}) {
      // Deleted through the fake directly, so the manager still tracks the entry.
      ASSERT_TRUE(block_on(fake->delete_route(route)));
    }
  }
  cap.clear();
  // The re-add is for the current server, not the first one, and logs one INFO line.
  ASSERT_TRUE(block_on(m.restore_server_route()));
  EXPECT_THAT(shown(), ElementsAre("Re-added server host route 203.0.113.5/32 via 192.0.2.1 (was removed on suspend)"));
  ASSERT_TRUE(block_on(m.restore_routes()));
  EXPECT_EQ(our_routes(*fake), std::vector<std::string>{});
}

// Nothing to follow without a set-up that found the gateway; a server that
// cannot be reached without the tunnel is an error the session logs.
TEST_F(RouteManagerFakeTest, FollowServerErrors) {
  {
    // A manager that never ran set-up has no gateway: follow_server sends nothing and succeeds,
    // and the scope ends with nothing tracked.
    RouteManager never_set_up(fake, "tun7");
    const auto before = fake->calls().size();
    ASSERT_TRUE(block_on(never_set_up.follow_server(net::Endpoint{make_address("203.0.113.5"), 443})));
    EXPECT_EQ(fake->calls().size(), before);
  }
  auto m = setup({"0.0.0.0/0"});
  const auto refused = NetlinkError::reply(-ENETUNREACH);
  // All adds are refused, so the new server's host route fails.
  fail(Op::Add, refused);
  auto r = block_on(m.follow_server(net::Endpoint{make_address("203.0.113.5"), 443}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "Failed to add server route: " + refused.message());
  // The failed host route is not tracked: the list still holds set-up's server and default routes.
  EXPECT_EQ(m.tracked_routes().size(), 2u);
  fake->set_injector({});
  ASSERT_TRUE(block_on(m.restore_routes()));
}

}  // namespace
}  // namespace vantrel::platform
