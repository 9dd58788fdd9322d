// The route manager against the real kernel, inside a namespace shaped like a
// client host (see test/route_netns.hpp). Every test ends with the routing
// table exactly as it was before set-up.
#include "platform/src/routes/linux/route_manager.hpp"

#include <sys/resource.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "common/block_on.hpp"
#include "common/runtime.hpp"
#include "common/test/log_capture.hpp"
#include "platform/src/routes/linux/route_sweep.hpp"
#include "platform/src/routes/linux/test/route_netns.hpp"
#include "tests/support/netns.hpp"

namespace vantrel::platform {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::make_address_v4;
using ::testing::AllOf;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Matcher;
using testing::RouteNetns;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using vantrel::testing::sh_ok;
using Lines = std::vector<Matcher<std::string>>;

// Drives RouteManager against the real kernel routing table of a test namespace and checks three
// things after each step: the manager's INFO and WARN lines captured under kTarget, its
// tracked_routes list, and the kernel routes as RouteNetns dumps them. Each test builds a manager
// for the tunnel device and runs setup_routes through block_on on a two-worker runtime. It then
// calls suspend_default_route, resume_default_route, restore_server_route and restore_routes in
// the order a client would. Most tests end in restore_and_check, which requires the table to equal
// a snapshot taken before set-up. Table-driven tests loop over Case structs under SCOPED_TRACE
// with a fresh manager per case, and the sweep tests drop a manager without restore_routes to
// leave routes for remove_leftover_routes.
constexpr std::string_view kTarget = "vantrel_platform::routes::linux";
// The lines RouteNetns::vpn_routes gives for the server pinned to the uplink gateway and for the
// full-tunnel default through tun7; "proto 86" is the protocol the manager's own routes carry, and
// the sweep and ipv6_block select on it.
const std::string kHostRoute = "198.51.100.7 via 192.0.2.1 dev up0 proto 86";
const std::string kVpnDefault = "default via 10.8.0.1 dev tun7 proto 86";
// Last line of every set-up that succeeds; set-ups that fail stop before it, as the failure tests'
// expected logs show.
const std::string kDone = "INFO ✅ VPN routes configured successfully";

TrackedRoute tracked(const char* address, std::uint8_t prefix) { return {make_address_v4(address), prefix}; }

// The kernel dump order need not match the order routes were added, so route lists are compared
// after sorting; the argument is taken by value, so the caller's vector keeps its order.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::ranges::sort(v);
  return v;
}

// Fixture holding the namespace, the runtime the manager's async calls run on, the log capture and
// the pristine table snapshot; helpers wrap creation and set-up, turn captured records into "LEVEL
// message" strings, and compare the log of removal and the final table.
class RouteManagerKernelTest : public ::testing::Test {
 protected:
  // Throws instead of returning the Result, so a failed create aborts the test with the full error
  // chain; the test of create's own failure calls RouteManager::create directly.
  RouteManager create(std::string tun = RouteNetns::kTun) {
    auto m = RouteManager::create(std::move(tun));
    if (!m) throw std::runtime_error(m.error().full());
    return std::move(*m);
  }

  Result<void> setup(RouteManager& m, net::Endpoint endpoint, std::vector<std::string> routes,
                     std::string gateway = "10.8.0.1") {
    return block_on(m.setup_routes(std::move(endpoint), std::move(routes), make_address(gateway)));
  }
  Result<void> setup(RouteManager& m, std::string_view endpoint, std::vector<std::string> routes,
                     std::string gateway = "10.8.0.1") {
    // parse_endpoint(...).value() throws on an unparsable text, so only well-formed endpoints
    // reach the manager through this overload.
    return setup(m, net::parse_endpoint(endpoint).value(), std::move(routes), std::move(gateway));
  }

  // The manager's INFO and WARN lines since the last call, as "LEVEL
  // message".
  std::vector<std::string> logged() {
    std::vector<std::string> out;
    for (const auto& r : cap.records()) {
      // Other targets and Debug lines are dropped so expected lists stay fixed; any level besides
      // Info and Warn is labelled OTHER, which no expectation contains, so such a line fails the
      // comparison.
      if (r.target != kTarget || r.level == log::Level::Debug) continue;
      const char* level = r.level == log::Level::Info ? "INFO" : r.level == log::Level::Warn ? "WARN" : "OTHER";
      out.push_back(std::string(level) + " " + r.message);
    }
    // Clearing makes each call return only lines since the previous one; tests call logged() and
    // discard the result to skip the set-up lines before checking a later step.
    cap.clear();
    return out;
  }

  // The first lines of every set-up that gets as far as the server address.
  Lines intro(const std::string& server = "198.51.100.7", const std::string& gateway = "192.0.2.1") {
    return {"INFO Setting up VPN routes...",
            fmt::format("INFO TUN interface tun7 has index {}", RouteNetns::tun_index()),
            "INFO Current gateway: " + gateway, "INFO Server IP: " + server};
  }

  // Takes the first list by value so callers can pass temporaries, e.g. concat(intro(), {...,
  // kDone}).
  static Lines concat(Lines a, const Lines& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }

  // Removes what the manager tracked, checks the removal's log, and checks
  // that the table is `expected` again.
  void restore_and_check(RouteManager& m, const std::string& expected) {
    // The count is read before restoring because restore_routes empties the list; after a full
    // tunnel n is 2, so the log must be "Removing 2 tracked VPN routes..." then "✅ VPN routes
    // removed", while n of 0 expects the first line alone.
    const auto n = m.tracked_routes().size();
    ASSERT_TRUE(block_on(m.restore_routes()));
    EXPECT_TRUE(m.tracked_routes().empty());
    Lines want{fmt::format("INFO Removing {} tracked VPN routes...", n)};
    if (n > 0) want.push_back("INFO ✅ VPN routes removed");
    EXPECT_THAT(logged(), ElementsAreArray(want));
    // Comparing the whole table, not only the manager's routes, also catches a removal that took a
    // route it never added.
    EXPECT_EQ(RouteNetns::table(), expected);
  }

  // Members are constructed in declaration order and destroyed in reverse, so the runtime is
  // started after the namespace exists and stopped before it is torn down.
  RouteNetns net;  // before the runtime: the workers live in the namespace
  Runtime rt{2};
  log::Capture cap;
  // Taken when the fixture is built, after the namespace exists and before any test body changes
  // routes; tests that first add routes take their own snapshot and restore to that instead.
  const std::string pristine = RouteNetns::table();
};

TEST_F(RouteManagerKernelTest, FullTunnelPinsServerAndRoutesEverythingThroughTheTunnel) {
  auto m = create();
  ASSERT_TRUE(setup(m, "198.51.100.7:443", {"0.0.0.0/0"}));

  EXPECT_THAT(logged(),
              ElementsAreArray(concat(intro(), {"INFO Full-tunnel mode: adding default route via VPN...", kDone})));
  // The server host route is tracked before the default, matching the order set-up adds them.
  EXPECT_EQ(m.tracked_routes(), (std::vector{tracked("198.51.100.7", 32), tracked("0.0.0.0", 0)}));
  EXPECT_EQ(sorted(RouteNetns::vpn_routes()), sorted({kHostRoute, kVpnDefault}));
  EXPECT_EQ(m.tun_index(), RouteNetns::tun_index());
  EXPECT_EQ(m.server_ip(), make_address_v4("198.51.100.7"));
  EXPECT_EQ(m.original_gateway(), make_address_v4("192.0.2.1"));
  EXPECT_EQ(m.vpn_gateway(), make_address_v4("10.8.0.1"));
  // The uplink's own default route is untouched.
  EXPECT_THAT(sh_ok("ip -4 route show default"), HasSubstr("default via 192.0.2.1 dev up0"));
  EXPECT_EQ(RouteNetns::route_device("203.0.113.9"), "tun7");
  EXPECT_EQ(RouteNetns::route_device("198.51.100.7"), "up0");

  restore_and_check(m, pristine);
  // A second restore finds nothing tracked and logs only the zero count, so removal can be
  // repeated.
  ASSERT_TRUE(block_on(m.restore_routes()));
  EXPECT_THAT(logged(), ElementsAreArray(Lines{"INFO Removing 0 tracked VPN routes..."}));
}

TEST_F(RouteManagerKernelTest, FullTunnelWinsWhateverTheHostDefaultMetric) {
  const std::string suspended =
      "INFO VPN default route suspended — traffic takes the host's own default route during reconnect";
  const std::string resumed = "INFO VPN default route restored after reconnect";
  struct Case {
    unsigned host_metric;
    bool halves;  // at or below the VPN's metric the host's route would win
  };
  for (const Case c : {Case{0, true}, Case{49, true}, Case{50, true}, Case{51, false}}) {
    SCOPED_TRACE(c.host_metric);
    RouteNetns::set_host_default_metric(c.host_metric);
    const std::string before = RouteNetns::table();
    // At our own metric the host's default shows among the metric-50 routes
    // throughout, and the kernel takes no second default route beside it.
    const bool ours_refused = c.host_metric == VPN_ROUTE_PRIORITY;
    const std::vector<std::string> host_default =
        ours_refused ? std::vector<std::string>{"default via 192.0.2.1 dev up0"} : std::vector<std::string>{};
    auto m = create();
    ASSERT_TRUE(setup(m, "198.51.100.7:443", {"0.0.0.0/0"}));

    Lines lines = {"INFO Full-tunnel mode: adding default route via VPN..."};
    std::vector<TrackedRoute> want_tracked = {tracked("198.51.100.7", 32)};
    std::vector<std::string> want_kernel = {kHostRoute};
    want_kernel.insert(want_kernel.end(), host_default.begin(), host_default.end());
    if (!ours_refused) {
      want_tracked.push_back(tracked("0.0.0.0", 0));
      want_kernel.push_back(kVpnDefault);
    }
    if (c.halves) {
      lines.push_back(fmt::format("INFO Host default route has metric {}: adding 0.0.0.0/1 and 128.0.0.0/1 via VPN",
                                  c.host_metric));
      want_tracked.insert(want_tracked.end(), {tracked("0.0.0.0", 1), tracked("128.0.0.0", 1)});
      want_kernel.insert(want_kernel.end(),
                         {"0.0.0.0/1 via 10.8.0.1 dev tun7 proto 86", "128.0.0.0/1 via 10.8.0.1 dev tun7 proto 86"});
    }
    lines.push_back(kDone);
    EXPECT_THAT(logged(), ElementsAreArray(concat(intro(), lines)));
    EXPECT_EQ(m.tracked_routes(), want_tracked);
    EXPECT_EQ(sorted(RouteNetns::vpn_routes()), sorted(want_kernel));
    // Both halves of the address space go through the tunnel; the server
    // host route and the uplink's own subnet stay more specific.
    for (const char* far : {"1.1.1.1", "203.0.113.9"}) EXPECT_EQ(RouteNetns::route_device(far), "tun7") << far;
    EXPECT_EQ(RouteNetns::route_device("198.51.100.7"), "up0");
    EXPECT_EQ(RouteNetns::route_device("192.0.2.77"), "up0");

    // Suspended, everything takes the uplink; resumed, the tunnel again.
    ASSERT_TRUE(block_on(m.suspend_default_route()));
    std::vector<std::string> suspended_kernel = {kHostRoute};
    suspended_kernel.insert(suspended_kernel.end(), host_default.begin(), host_default.end());
    EXPECT_EQ(sorted(RouteNetns::vpn_routes()), sorted(suspended_kernel));
    for (const char* far : {"1.1.1.1", "203.0.113.9"}) EXPECT_EQ(RouteNetns::route_device(far), "up0") << far;
    ASSERT_TRUE(block_on(m.resume_default_route()));
    // The second resume finds every route present and logs nothing, which the log check after it
    // relies on.
    ASSERT_TRUE(block_on(m.resume_default_route()));
    EXPECT_THAT(logged(), ElementsAreArray(Lines{suspended, resumed})) << "the second resume finds every route";
    EXPECT_EQ(sorted(RouteNetns::vpn_routes()), sorted(want_kernel));
    for (const char* far : {"1.1.1.1", "203.0.113.9"}) EXPECT_EQ(RouteNetns::route_device(far), "tun7") << far;
    EXPECT_EQ(m.tracked_routes(), want_tracked);

    // Restores to the snapshot of this case, taken after its host metric was set, not to pristine.
    restore_and_check(m, before);
  }
}

TEST_F(RouteManagerKernelTest, SplitTunnelRouteTexts) {
  struct Case {
    const char* name;
    std::vector<std::string> routes;
    Lines lines;                        // between the intro and the success line
    std::vector<TrackedRoute> tracked;  // after the server host route
    std::vector<std::string> kernel;    // metric-50 routes besides the host route
  };
  const auto split = [](std::size_t n) {
    return fmt::format("INFO Split-tunnel mode: adding {} routes via VPN...", n);
  };
  // Matches the warning for a route the kernel rejects with code -22; set-up still succeeds and
  // the route is not tracked.
  const auto refused = [](const std::string& text) {
    return Matcher<std::string>(AllOf(StartsWith("WARN Failed to add route " + text + ": "), HasSubstr("code: -22")));
  };
  const std::vector<Case> cases = {
      {"several split routes in list order",
       {"10.9.0.0/16", "172.16.0.0/12"},
       {split(2), "INFO Added route: 10.9.0.0/16", "INFO Added route: 172.16.0.0/12"},
       {tracked("10.9.0.0", 16), tracked("172.16.0.0", 12)},
       {"10.9.0.0/16 via 10.8.0.1 dev tun7 proto 86", "172.16.0.0/12 via 10.8.0.1 dev tun7 proto 86"}},
      {"0.0.0.0/00 is a split route with prefix 0",
       {"0.0.0.0/00"},
       {split(1), "INFO Added route: 0.0.0.0/0"},
       {tracked("0.0.0.0", 0)},
       {kVpnDefault}},
      {"a second slash spoils the prefix", {"10.1.2.0/24/8"}, {split(1), "WARN Invalid prefix length: 24/8"}, {}, {}},
      {"leading zero in the destination",
       {"01.2.3.4/8"},
       {split(1), "WARN Invalid route destination: 01.2.3.4"},
       {},
       {}},
      {"plus sign in the prefix",
       {"10.0.0.0/+8"},
       {split(1), "INFO Added route: 10.0.0.0/8"},
       {tracked("10.0.0.0", 8)},
       {"10.0.0.0/8 via 10.8.0.1 dev tun7 proto 86"}},
      {"prefix above 32 reaches the kernel", {"10.0.0.0/40"}, {split(1), refused("10.0.0.0/40")}, {}, {}},
      {"host bits are sent unmasked", {"10.1.2.3/8"}, {split(1), refused("10.1.2.3/8")}, {}, {}},
      {"the same prefix twice",
       {"10.9.0.0/16", "10.9.0.0/16"},
       {split(2), "INFO Added route: 10.9.0.0/16", "WARN Route 10.9.0.0/16 already exists, continuing..."},
       {tracked("10.9.0.0", 16)},
       {"10.9.0.0/16 via 10.8.0.1 dev tun7 proto 86"}},
      {"no slash", {"10.0.0.0"}, {split(1), "WARN Invalid route format: 10.0.0.0"}, {}, {}},
      {"the full-tunnel marker wins over everything else",
       {"10.9.0.0/16", "0.0.0.0/0", "junk"},
       {"INFO Full-tunnel mode: adding default route via VPN..."},
       {tracked("0.0.0.0", 0)},
       {kVpnDefault}},
      {"only invalid texts still succeed",
       {"junk", "10.0.0/8", "10.0.0.0/abc"},
       {split(3), "WARN Invalid route format: junk", "WARN Invalid route destination: 10.0.0",
        "WARN Invalid prefix length: abc"},
       {},
       {}},
      {"an empty list is a split tunnel of nothing", {}, {split(0)}, {}, {}},
  };
  // A fresh manager per case, restored at the end, so each case starts from the pristine table.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = create();
    auto r = setup(m, "198.51.100.7:443", c.routes);
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_THAT(logged(), ElementsAreArray(concat(concat(intro(), c.lines), {kDone})));
    std::vector<TrackedRoute> want_tracked{tracked("198.51.100.7", 32)};
    want_tracked.insert(want_tracked.end(), c.tracked.begin(), c.tracked.end());
    EXPECT_EQ(m.tracked_routes(), want_tracked);
    auto want_kernel = c.kernel;
    want_kernel.push_back(kHostRoute);
    EXPECT_EQ(sorted(RouteNetns::vpn_routes()), sorted(want_kernel));
    restore_and_check(m, pristine);
  }
}

TEST_F(RouteManagerKernelTest, ServerAddressFromTheEndpoint) {
  struct Case {
    net::Endpoint endpoint;
    Lines lines;  // the whole log of the set-up
    std::optional<TrackedRoute> host_route;
    std::optional<std::string> error;
  };
  const Lines split = {"INFO Split-tunnel mode: adding 1 routes via VPN...", "INFO Added route: 10.9.0.0/16", kDone};
  const Lines head = {"INFO Setting up VPN routes...",
                      fmt::format("INFO TUN interface tun7 has index {}", RouteNetns::tun_index()),
                      "INFO Current gateway: 192.0.2.1"};
  const std::vector<Case> cases = {
      {{make_address("198.51.100.7"), 443}, concat(intro(), split), tracked("198.51.100.7", 32), {}},
      {{"localhost", 443}, concat(intro("127.0.0.1"), split), tracked("127.0.0.1", 32), {}},
      {{make_address("2001:db8::7"), 443},
       concat(concat(intro("2001:db8::7"), {"WARN IPv6 server addresses not yet supported for routing"}), split),
       std::nullopt,
       {}},
      {{"host.invalid", 443}, head, std::nullopt, "Failed to resolve server hostname"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(net::endpoint_text(c.endpoint));
    auto m = create();
    auto r = setup(m, c.endpoint, {"10.9.0.0/16"});
    EXPECT_THAT(logged(), ElementsAreArray(c.lines));
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), *c.error);
      // At least two links in the chain: the top message and the resolver's error below it.
      EXPECT_GE(r.error().chain().size(), 2u) << "the resolver's error is the cause";
      EXPECT_TRUE(m.tracked_routes().empty());
      EXPECT_EQ(RouteNetns::table(), pristine) << "no route before the server address is known";
    } else {
      ASSERT_TRUE(r) << r.error().full();
      std::vector<TrackedRoute> want;
      if (c.host_route) want.push_back(*c.host_route);
      want.push_back(tracked("10.9.0.0", 16));
      EXPECT_EQ(m.tracked_routes(), want);
      // With no IPv4 host route the manager records neither the server address nor the original
      // gateway.
      EXPECT_EQ(m.server_ip(), c.host_route ? std::optional(c.host_route->destination) : std::nullopt);
      EXPECT_EQ(m.original_gateway().has_value(), c.host_route.has_value());
    }
    restore_and_check(m, pristine);
  }
}

TEST_F(RouteManagerKernelTest, CurrentGatewayIsTheFirstDirectIpv4GatewayOfAPrefixZeroRoute) {
  struct Case {
    const char* name;
    const char* apply;
    const char* undo;
    std::optional<std::string> gateway;  // none: "No default gateway found"
  };
  const Case cases[] = {
      {"another table comes first in the dump", "ip route add default via 192.0.2.9 dev up0 table 100",
       "ip route flush table 100", "192.0.2.9"},
      {"a device-only default is skipped", "ip route add default dev up0 table 100", "ip route flush table 100",
       "192.0.2.1"},
      {"device-only default alone", "ip route replace default dev up0 metric 100",
       "ip route replace default via 192.0.2.1 dev up0 metric 100", std::nullopt},
      {"multipath default alone",
       "ip route del default && ip route add default nexthop via 192.0.2.1 dev up0 nexthop via 192.0.2.3 dev up0",
       "ip route del default && ip route add default via 192.0.2.1 dev up0 metric 100", std::nullopt},
      {"no default route", "ip route del default", "ip route add default via 192.0.2.1 dev up0 metric 100",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case changes the fixture, and its undo must bring the table back to pristine, which the
    // check at the end of the loop requires before the next case.
    sh_ok(c.apply);
    const std::string before = RouteNetns::table();
    {
      auto m = create();
      auto r = setup(m, "198.51.100.7:443", {"0.0.0.0/0"});
      if (c.gateway) {
        ASSERT_TRUE(r) << r.error().full();
        // Index 2 is the gateway line of intro: set-up start, tun index, gateway.
        EXPECT_EQ(logged().at(2), "INFO Current gateway: " + *c.gateway);
        EXPECT_EQ(m.original_gateway(), make_address_v4(*c.gateway));
        EXPECT_THAT(RouteNetns::vpn_routes(),
                    ::testing::Contains(fmt::format("198.51.100.7 via {} dev up0 proto 86", *c.gateway)));
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().full(), "Failed to get current gateway: No default gateway found");
        // The tun index is looked up before the gateway, so it stays set when the gateway lookup
        // fails.
        EXPECT_EQ(m.tun_index(), RouteNetns::tun_index()) << "the index was found before";
        // Drops the failed set-up's lines so restore_and_check sees only its own.
        logged();
      }
      restore_and_check(m, before);
    }
    sh_ok(c.undo);
    ASSERT_EQ(RouteNetns::table(), pristine) << "fixture not restored";
  }
}

TEST_F(RouteManagerKernelTest, MissingTunInterface) {
  // An unknown device name makes set-up fail at its first step, before any route or log line
  // beyond the opening.
  auto m = create("nosuch0");
  auto r = setup(m, "198.51.100.7:443", {"0.0.0.0/0"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Failed to get TUN interface index");
  EXPECT_THAT(r.error().full(), HasSubstr("No such device"));
  EXPECT_FALSE(m.tun_index());
  EXPECT_THAT(logged(), ElementsAreArray(Lines{"INFO Setting up VPN routes..."}));
  EXPECT_EQ(RouteNetns::table(), pristine);
}

TEST_F(RouteManagerKernelTest, ExistingServerRouteIsNeitherTrackedNorRemoved) {
  // A server route already at metric 50 makes the manager warn and skip it, so only the split
  // route is tracked and restore leaves the user's route in place.
  sh_ok("ip route add 198.51.100.7/32 via 192.0.2.1 metric 50 proto static");
  const std::string before = RouteNetns::table();
  auto m = create();
  ASSERT_TRUE(setup(m, "198.51.100.7:443", {"10.9.0.0/16"}));
  EXPECT_THAT(logged(), ElementsAreArray(concat(intro(), {"WARN Server route already exists, continuing...",
                                                          "INFO Split-tunnel mode: adding 1 routes via VPN...",
                                                          "INFO Added route: 10.9.0.0/16", kDone})));
  EXPECT_EQ(m.tracked_routes(), std::vector{tracked("10.9.0.0", 16)});
  EXPECT_EQ(m.server_ip(), make_address_v4("198.51.100.7"));

  restore_and_check(m, before);
}

TEST_F(RouteManagerKernelTest, AVanishedServerRouteOfTheUsersIsReAddedButNotTracked) {
  sh_ok("ip route add 198.51.100.7/32 via 192.0.2.1 metric 50 proto static");
  auto m = create();
  ASSERT_TRUE(setup(m, "198.51.100.7:443", {"10.9.0.0/16"}));
  logged();

  // Gone and re-added: not tracked, so removal leaves it. It is this
  // program's route now, as its protocol says.
  sh_ok("ip route del 198.51.100.7/32");
  ASSERT_TRUE(block_on(m.restore_server_route()));
  EXPECT_THAT(logged(), ElementsAreArray(Lines{
                            "INFO Re-added server host route 198.51.100.7/32 via 192.0.2.1 (was removed on suspend)"}));
  EXPECT_EQ(m.tracked_routes(), std::vector{tracked("10.9.0.0", 16)});
  ASSERT_TRUE(block_on(m.restore_routes()));
  EXPECT_EQ(RouteNetns::vpn_routes(), std::vector{kHostRoute});
}

TEST_F(RouteManagerKernelTest, ExistingDefaultRouteFailsTheFullTunnel) {
  RouteNetns::set_host_default_metric(0);  // dumped first: it stays the current gateway
  sh_ok("ip route add default via 10.8.0.1 dev tun7 metric 50 proto static");
  const std::string before = RouteNetns::table();
  auto m = create();
  auto r = setup(m, "198.51.100.7:443", {"0.0.0.0/0"});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("Failed to add VPN default route: "));
  // The kernel refuses the duplicate default with "File exists" and code -17, and set-up fails on
  // it.
  EXPECT_THAT(r.error().message(), HasSubstr("File exists"));
  EXPECT_THAT(r.error().message(), HasSubstr("-17"));
  EXPECT_THAT(logged(), ElementsAreArray(concat(intro(), {"INFO Full-tunnel mode: adding default route via VPN..."})));
  // The server route added before the failure stays tracked, so restore_and_check still removes
  // it.
  EXPECT_EQ(m.tracked_routes(), std::vector{tracked("198.51.100.7", 32)});
  restore_and_check(m, before);
}

TEST_F(RouteManagerKernelTest, Ipv6VpnGatewayKeepsTheServerRoute) {
  auto m = create();
  // An IPv6 VPN gateway is rejected after the server route is added, so that route stays tracked
  // and no VPN gateway is stored.
  auto r = setup(m, "198.51.100.7:443", {"0.0.0.0/0"}, "fd00::1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "IPv6 VPN gateways not supported");
  EXPECT_THAT(logged(), ElementsAreArray(intro()));
  EXPECT_EQ(m.tracked_routes(), std::vector{tracked("198.51.100.7", 32)});
  EXPECT_EQ(RouteNetns::vpn_routes(), std::vector{kHostRoute});
  EXPECT_FALSE(m.vpn_gateway());
  // Nothing to resume without a VPN gateway.
  ASSERT_TRUE(block_on(m.resume_default_route()));
  EXPECT_TRUE(logged().empty());
  restore_and_check(m, pristine);
}

TEST_F(RouteManagerKernelTest, SuspendAndResumeTheDefaultRoute) {
  auto m = create();
  ASSERT_TRUE(setup(m, "198.51.100.7:443", {"0.0.0.0/0"}));
  logged();
  const auto tracked_after_setup = m.tracked_routes();

  // Suspend removes only the default and keeps the tracked list, so a later restore can still
  // remove the default if resume re-added it; a second suspend finds nothing and logs nothing.
  ASSERT_TRUE(block_on(m.suspend_default_route()));
  EXPECT_THAT(logged(),
              ElementsAreArray(Lines{
                  "INFO VPN default route suspended — traffic takes the host's own default route during reconnect"}));
  EXPECT_EQ(RouteNetns::vpn_routes(), std::vector{kHostRoute});
  EXPECT_EQ(m.tracked_routes(), tracked_after_setup);
  ASSERT_TRUE(block_on(m.suspend_default_route()));
  EXPECT_TRUE(logged().empty()) << "nothing left to suspend";

  ASSERT_TRUE(block_on(m.resume_default_route()));
  EXPECT_THAT(logged(), ElementsAreArray(Lines{"INFO VPN default route restored after reconnect"}));
  EXPECT_EQ(sorted(RouteNetns::vpn_routes()), sorted({kHostRoute, kVpnDefault}));
  ASSERT_TRUE(block_on(m.resume_default_route()));
  EXPECT_TRUE(logged().empty()) << "an existing route is success";
  EXPECT_EQ(m.tracked_routes(), tracked_after_setup);

  // The host route is never suspended, so a re-add finds it.
  ASSERT_TRUE(block_on(m.restore_server_route()));
  EXPECT_TRUE(logged().empty());
  restore_and_check(m, pristine);
}

TEST_F(RouteManagerKernelTest, SplitTunnelHasNoDefaultRouteToSuspend) {
  // A stranger's prefix-0 route with the VPN priority must survive.
  sh_ok("ip route add default via 192.0.2.9 dev up0 table 100 metric 50");
  const std::string before = RouteNetns::table();
  auto m = create();
  ASSERT_TRUE(setup(m, "198.51.100.7:443", {"10.9.0.0/16"}));
  const std::string after_setup = RouteNetns::table();
  logged();
  ASSERT_TRUE(block_on(m.suspend_default_route()));
  ASSERT_TRUE(block_on(m.resume_default_route()));
  EXPECT_TRUE(logged().empty());
  // Suspend and resume in split-tunnel mode change nothing in the table.
  EXPECT_EQ(RouteNetns::table(), after_setup);
  restore_and_check(m, before);
}

TEST_F(RouteManagerKernelTest, RestoreServerRouteReAddsAVanishedRoute) {
  auto m = create();
  ASSERT_TRUE(setup(m, "198.51.100.7:443", {"0.0.0.0/0"}));
  logged();
  sh_ok("ip route del 198.51.100.7/32");
  ASSERT_TRUE(block_on(m.restore_server_route()));
  EXPECT_THAT(logged(), ElementsAreArray(Lines{
                            "INFO Re-added server host route 198.51.100.7/32 via 192.0.2.1 (was removed on suspend)"}));
  EXPECT_EQ(sorted(RouteNetns::vpn_routes()), sorted({kHostRoute, kVpnDefault}));
  // The re-added route is not tracked a second time: still the server route and the default.
  EXPECT_EQ(m.tracked_routes().size(), 2u);
  ASSERT_TRUE(block_on(m.restore_server_route()));
  EXPECT_TRUE(logged().empty());
  restore_and_check(m, pristine);
}

TEST_F(RouteManagerKernelTest, RoutesGoneWithTheTunAreClearedWithoutWarning) {
  auto m = create();
  ASSERT_TRUE(setup(m, "198.51.100.7:443", {"10.9.0.0/16", "172.16.0.0/12"}));
  logged();
  // The kernel drops the tunnel's routes with the interface, so only kHostRoute remains.
  net.close_tun();  // the kernel drops the tunnel's routes with the interface
  EXPECT_EQ(RouteNetns::vpn_routes(), std::vector{kHostRoute});
  ASSERT_TRUE(block_on(m.restore_routes()));
  // Removal still reports all three tracked routes and finishes without a WARN for the two already
  // gone.
  EXPECT_THAT(logged(), ElementsAreArray(Lines{"INFO Removing 3 tracked VPN routes...", "INFO ✅ VPN routes removed"}));
  EXPECT_TRUE(m.tracked_routes().empty());
  EXPECT_TRUE(RouteNetns::vpn_routes().empty());
}

TEST_F(RouteManagerKernelTest, DroppingWithTrackedRoutesWarnsAndLeavesThem) {
  {
    auto m = create();
    ASSERT_TRUE(setup(m, "198.51.100.7:443", {"0.0.0.0/0"}));
    logged();
    // The moved-from manager drops without a warning; only the owner holding the routes warns when
    // the scope ends.
    auto moved = std::move(m);  // a move hands the routes on; only the last owner warns
  }
  EXPECT_THAT(logged(),
              ElementsAreArray(
                  Lines{"WARN RouteManager dropped with 2 unrestored routes — call restore_routes() before dropping"}));
  // Dropping warns but removes nothing, so both routes are still in the kernel.
  EXPECT_EQ(sorted(RouteNetns::vpn_routes()), sorted({kHostRoute, kVpnDefault}));
  {
    auto m = create();
    ASSERT_TRUE(setup(m, "198.51.100.7:443", {"10.9.0.0/16"}));
    // After restore_routes nothing is tracked, so the drop at the end of the scope is silent.
    ASSERT_TRUE(block_on(m.restore_routes()));
    logged();
  }
  EXPECT_TRUE(logged().empty()) << "a restored manager drops silently";
}

TEST_F(RouteManagerKernelTest, CreateFailsWithTheOsErrorAsCause) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit none = saved;
  // With a descriptor limit of zero the netlink socket cannot be opened, and create fails with
  // EMFILE's text.
  none.rlim_cur = 0;  // no descriptor can be opened
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  auto m = RouteManager::create(RouteNetns::kTun);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().full(), "Failed to create netlink connection: Too many open files");
}

// The IPv6 routes of this program's protocol in any table, as `ip` shows
// them.
std::vector<std::string> ipv6_block() {
  // "-o" puts each route on one line, so every entry is one whole route.
  return vantrel::testing::nonempty_lines(sh_ok("ip -6 -o route show table all proto 86"));
}

TEST_F(RouteManagerKernelTest, FullTunnelMakesOffLinkIpv6UnreachableWhileItsRoutesAreUp) {
  RouteNetns::enable_ipv6();
  const std::string before = RouteNetns::table();
  // The two unreachable /1 routes through lo cover all of IPv6, but on-link and link-local routes
  // are more specific and still win.
  const std::vector<std::string> blocked = {"unreachable ::/1 dev lo metric 50 pref medium",
                                            "unreachable 8000::/1 dev lo metric 50 pref medium"};
  const auto reachable = [] {
    // Off-link through the default route (both halves of the space), and
    // on-link; link-local always.
    return std::vector{RouteNetns::route_device("2001:db8:9::1"), RouteNetns::route_device("fd00::1"),
                       RouteNetns::route_device("2001:db8:2::1"), RouteNetns::route_device("fe80::1 oif up0")};
  };
  // Before set-up every address, including the two off-link ones, goes out through up0.
  ASSERT_EQ(reachable(), (std::vector<std::string>{"up0", "up0", "up0", "up0"}));

  auto m = create();
  ASSERT_TRUE(setup(m, "198.51.100.7:443", {"0.0.0.0/0"}));
  EXPECT_THAT(logged(), ElementsAreArray(concat(intro(), {"INFO Full-tunnel mode: adding default route via VPN...",
                                                          "INFO IPv6 blocked while the tunnel is up — the tunnel "
                                                          "carries IPv4 only",
                                                          kDone})));
  EXPECT_EQ(m.tracked_routes(),
            (std::vector{tracked("198.51.100.7", 32), tracked("0.0.0.0", 0), kIpv6Block[0], kIpv6Block[1]}));
  EXPECT_EQ(ipv6_block(), blocked);
  // route_device gives an empty text for the unreachable off-link addresses; the on-link and
  // link-local ones still use up0.
  EXPECT_EQ(reachable(), (std::vector<std::string>{"", "", "up0", "up0"}));
  EXPECT_EQ(RouteNetns::route_device("203.0.113.9"), "tun7");

  // Suspended, IPv6 goes out again; resumed, it is blocked again.
  ASSERT_TRUE(block_on(m.suspend_default_route()));
  // Suspend lifts the IPv6 blocks with the default, so off-link IPv6 goes out through up0 again.
  EXPECT_EQ(ipv6_block(), std::vector<std::string>{});
  EXPECT_EQ(reachable(), (std::vector<std::string>{"up0", "up0", "up0", "up0"}));
  ASSERT_TRUE(block_on(m.resume_default_route()));
  ASSERT_TRUE(block_on(m.resume_default_route()));
  EXPECT_EQ(ipv6_block(), blocked);
  EXPECT_EQ(reachable(), (std::vector<std::string>{"", "", "up0", "up0"}));
  EXPECT_THAT(logged(),
              ElementsAreArray(Lines{
                  "INFO VPN default route suspended — traffic takes the host's own default route during reconnect",
                  "INFO VPN default route restored after reconnect"}));

  restore_and_check(m, before);
}

TEST_F(RouteManagerKernelTest, SplitTunnelLeavesIpv6Alone) {
  RouteNetns::enable_ipv6();
  auto m = create();
  ASSERT_TRUE(setup(m, "198.51.100.7:443", {"10.9.0.0/16"}));
  // Split tunnel adds no unreachable routes and logs nothing about IPv6.
  EXPECT_EQ(ipv6_block(), std::vector<std::string>{});
  EXPECT_EQ(RouteNetns::route_device("2001:db8:9::1"), "up0");
  for (const auto& line : logged()) EXPECT_EQ(line.find("IPv6"), std::string::npos) << line;
  ASSERT_TRUE(block_on(m.restore_routes()));
}

// A run that did not stop cleanly leaves its routes; the next one sweeps
// them before its own set-up, which then tracks (and later removes) routes
// of its own, also where the gateway has changed in between.
TEST_F(RouteManagerKernelTest, RoutesOfAKilledRunAreSweptAndTheNextRunTracksItsOwn) {
  // The user's server route in table 100 at metric 60 and a main-table route at metric 50 of
  // another protocol must both survive the sweep.
  RouteNetns::enable_ipv6();
  // The user's own route to the server, and another route at our metric.
  sh_ok("ip route add 198.51.100.7/32 via 192.0.2.1 dev up0 table 100 metric 60 proto static");
  sh_ok("ip route add 203.0.113.0/24 via 192.0.2.1 dev up0 metric 50");
  {
    auto killed = create();
    ASSERT_TRUE(setup(killed, "198.51.100.7:443", {"0.0.0.0/0"}));
    // Four tracked routes: the server route, the default and two IPv6 blocks; the host default at
    // metric 100 needs no halves.
    ASSERT_EQ(killed.tracked_routes().size(), 4u);
  }  // dropped without restore_routes: what a killed run leaves
  ASSERT_EQ(ipv6_block().size(), 2u);
  // The laptop moved on to another gateway on the same link.
  sh_ok("ip route replace default via 192.0.2.3 dev up0 metric 100");
  logged();

  ASSERT_TRUE(block_on(remove_leftover_routes()));
  const std::string removed = "WARN Removed a route left by an earlier run that did not stop cleanly: ";
  EXPECT_THAT(logged(),
              UnorderedElementsAre(removed + "198.51.100.7/32 via 192.0.2.1 dev up0",
                                   removed + "0.0.0.0/0 via 10.8.0.1 dev tun7", removed + "unreachable ::/1 dev lo",
                                   removed + "unreachable 8000::/1 dev lo"));
  // Only the user's metric-50 route without the manager's protocol is left in the main table.
  EXPECT_EQ(RouteNetns::vpn_routes(), std::vector<std::string>{"203.0.113.0/24 via 192.0.2.1 dev up0"});
  EXPECT_THAT(sh_ok("ip route show table 100"), HasSubstr("198.51.100.7 via 192.0.2.1 dev up0 proto static metric 60"));
  EXPECT_EQ(ipv6_block(), std::vector<std::string>{});
  const std::string swept = RouteNetns::table();

  auto next = create();
  ASSERT_TRUE(setup(next, "198.51.100.7:443", {"0.0.0.0/0"}));
  // The sweep removed the earlier run's server route, so the next set-up adds its own via the new
  // gateway without the "already exists" warning.
  EXPECT_THAT(logged(), ::testing::Not(::testing::Contains("WARN Server route already exists, continuing...")));
  EXPECT_EQ(next.tracked_routes().size(), 4u);
  EXPECT_THAT(RouteNetns::vpn_routes(), ::testing::Contains("198.51.100.7 via 192.0.2.3 dev up0 proto 86"));
  EXPECT_EQ(RouteNetns::route_device("198.51.100.7"), "up0");
  restore_and_check(next, swept);
}

// A user's routes at our metric with the prefixes the manager tracks, in
// other tables or of other protocols in the main table (some dumped before
// ours), and routes of our protocol in other tables: suspend, resume,
// removal and the sweep of a killed run leave every one of them.
TEST_F(RouteManagerKernelTest, AUsersRoutesAtOurMetricSurviveSuspendRemovalAndTheSweep) {
  RouteNetns::enable_ipv6();
  // Host metric 0 makes the manager add the two halves too, so every prefix in the user's list is
  // also one the manager tracks.
  RouteNetns::set_host_default_metric(0);  // the halves as well: every prefix below is tracked
  // User routes that share a prefix and metric with the manager's but differ in table, tos or
  // protocol, and routes of the manager's protocol in other tables; all of them must outlive
  // suspend, removal and the sweep.
  const std::vector<std::string> users = {
      "default via 192.0.2.1 dev up0 table 100 metric 50 proto static",
      "198.51.100.7/32 via 192.0.2.1 dev up0 table 101 metric 50 proto static",
      "default tos 0x10 via 192.0.2.1 dev up0 metric 50 proto static",
      "0.0.0.0/1 tos 0x10 via 192.0.2.1 dev up0 metric 50 proto dhcp",
      "128.0.0.0/1 via 192.0.2.1 dev up0 table 510 metric 50 proto 86",
      "unreachable 8000::/1 table 100 metric 50 proto 86",
  };
  for (const auto& route : users) sh_ok("ip route add " + route);
  const std::string before = RouteNetns::table();
  const std::vector<std::string> users_ipv4 = RouteNetns::vpn_routes();
  // The IPv6 unreachable route is not in the IPv4 dump, so one fewer than the number of routes
  // added.
  ASSERT_EQ(users_ipv4.size(), users.size() - 1);
  auto with_host_route = users_ipv4;
  with_host_route.push_back(kHostRoute);
  const std::vector<std::string> users_ipv6 = {"unreachable 8000::/1 dev lo table 100 metric 50 pref medium"};

  auto m = create();
  ASSERT_TRUE(setup(m, "198.51.100.7:443", {"0.0.0.0/0"}));
  // Six tracked routes: server, default, two halves and two IPv6 blocks.
  ASSERT_EQ(m.tracked_routes().size(), 6u) << "server, default, two halves, two IPv6 blocks";
  ASSERT_TRUE(block_on(m.suspend_default_route()));
  EXPECT_EQ(sorted(RouteNetns::vpn_routes()), sorted(with_host_route));
  EXPECT_EQ(ipv6_block(), users_ipv6);
  ASSERT_TRUE(block_on(m.resume_default_route()));
  logged();
  restore_and_check(m, before);

  {
    auto killed = create();
    ASSERT_TRUE(setup(killed, "198.51.100.7:443", {"0.0.0.0/0"}));
  }  // dropped without restore_routes: what a killed run leaves
  logged();
  ASSERT_TRUE(block_on(remove_leftover_routes()));
  // Six sweep warnings, one per route the killed run added, and none for the user's routes.
  EXPECT_EQ(cap.messages(log::Level::Warn, kTarget).size(), 6u) << "our six routes, none of the user's";
  EXPECT_EQ(RouteNetns::table(), before);
}

}  // namespace
}  // namespace vantrel::platform
