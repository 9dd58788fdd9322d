// The netlink route client against the real kernel, in a namespace of its own.
#include "platform/src/routes/linux/netlink_client.hpp"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <set>

#include "common/block_on.hpp"
#include "common/runtime.hpp"
#include "platform/src/routes/linux/test/route_netns.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/process.hpp"
#include "tests/support/wait.hpp"

namespace vantrel::platform {
namespace {

using boost::asio::ip::make_address_v4;
using testing::RouteNetns;
using vantrel::testing::sh_ok;
using namespace std::chrono_literals;

class NetlinkClientTest : public ::testing::Test {
 protected:
  // A failed open throws, so gtest reports it as a test failure instead of handing back an empty
  // pointer.
  std::shared_ptr<NetlinkRouteClient> open() {
    auto c = NetlinkRouteClient::open();
    if (!c) throw std::runtime_error(c.error().full());
    return *c;
  }

  // The index a link get returns; a failure shows its diagnostic.
  std::optional<std::uint32_t> index_of(RouteClient& c, const std::string& name) {
    auto r = block_on(c.link_index(name));
    // The failure is recorded but the test goes on; the nullopt returned here then also fails the
    // caller's comparison.
    if (!r) {
      ADD_FAILURE() << name << ": " << r.error().diagnostic();
      return std::nullopt;
    }
    return *r;
  }

  RouteNetns net;  // before the runtime: the workers live in the namespace
  Runtime rt{2};
};

// Reads a whole dump; the routes of `table`.
asio::awaitable<NlResult<std::vector<RouteMessage>>> dump_table(RouteClient& client, std::uint32_t table) {
  std::vector<RouteMessage> out;
  auto dump = co_await client.dump_routes();
  for (;;) {
    auto r = co_await dump.next();
    // Each step gives an error, a route, or an empty value once the dump has ended.
    if (!r) co_return std::unexpected(r.error());
    if (!*r) co_return out;
    // Routes of other tables, such as main and local, are dropped, so callers count only the table
    // they asked for.
    if ((*r)->first_u32(RTA_TABLE) == table) out.push_back(**r);
  }
}

// Adds `n` distinct /24 routes to table 100 in one `ip -batch`.
void fill_table_100(int n) {
  std::string batch;
  for (int i = 0; i < n; ++i) {
    batch += fmt::format("route add 10.{}.{}.0/24 via 192.0.2.1 table 100\n", 100 + i / 256, i % 256);
  }
  vantrel::testing::ProcessOptions options;
  options.stdin_data = batch;
  // All the routes are added by one ip process that reads its commands from stdin.
  ASSERT_EQ(vantrel::testing::run_process({"ip", "-batch", "-"}, options).status, 0);
}

TEST_F(NetlinkClientTest, LinkIndexByName) {
  auto client = open();
  // Loopback is index 1 in a fresh network namespace.
  EXPECT_EQ(index_of(*client, "lo"), std::optional<std::uint32_t>(1));
  EXPECT_EQ(index_of(*client, RouteNetns::kTun), std::optional<std::uint32_t>(RouteNetns::tun_index()));
  auto missing = block_on(client->link_index("nosuch0"));
  ASSERT_FALSE(missing);
  // A missing link is an error reply, not an empty result: the kernel answers the link get with
  // -ENODEV.
  EXPECT_EQ(missing.error().code(), -ENODEV);
}

TEST_F(NetlinkClientTest, AddRefusesDuplicateAndDeleteTakesTheDumpedRoute) {
  auto client = open();
  const RouteAdd add{.destination = make_address_v4("198.51.100.7"),
                     .prefix_len = 32,
                     .gateway = make_address_v4("192.0.2.1"),
                     .priority = 50};
  ASSERT_TRUE(block_on(client->add_route(add)));
  // The kernel picks the device from the gateway's subnet; proto 86 comes from the add request.
  EXPECT_EQ(RouteNetns::vpn_routes(), std::vector<std::string>{"198.51.100.7 via 192.0.2.1 dev up0 proto 86"});

  auto again = block_on(client->add_route(add));
  ASSERT_FALSE(again);
  // A second identical add is refused with -EEXIST, and is_already_exists accepts exactly that
  // reply code.
  EXPECT_EQ(again.error().code(), -EEXIST);
  EXPECT_TRUE(is_already_exists(again.error()));

  auto main_routes = block_on(dump_table(*client, RT_TABLE_MAIN));
  ASSERT_TRUE(main_routes);
  std::optional<RouteMessage> ours;
  for (auto& r : *main_routes) {
    // The route is found by destination and prefix length. Delete then sends the kernel's own
    // copy, with the table, protocol and metric it reported.
    if (route_key(r) == TrackedRoute{make_address_v4("198.51.100.7"), 32}) ours = r;
  }
  ASSERT_TRUE(ours);
  EXPECT_EQ(direct_gateway(*ours), make_address_v4("192.0.2.1"));
  EXPECT_TRUE(has_vpn_priority(*ours));

  ASSERT_TRUE(block_on(client->delete_route(*ours)));
  EXPECT_TRUE(RouteNetns::vpn_routes().empty());
  auto gone = block_on(client->delete_route(*ours));
  ASSERT_FALSE(gone);
  // Deleting a route that is already gone gives -ESRCH.
  EXPECT_EQ(gone.error().code(), -ESRCH);
}

// An abandoned multi-datagram dump must not leak its remaining messages into later requests. Three
// rounds check that each later request still sees only its own reply.
TEST_F(NetlinkClientTest, DumpDroppedEarlyLeavesNothingForTheNextRequest) {
  // Enough routes for a dump of many datagrams.
  constexpr int kRoutes = 3000;
  fill_table_100(kRoutes);
  auto client = open();

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    block_on([](RouteClient& c) -> asio::awaitable<void> {
      auto dump = co_await c.dump_routes();
      auto first = co_await dump.next();
      // Only the first route is read; the stream is then dropped while the rest of the dump is
      // still coming.
      EXPECT_TRUE(first && *first);
    }(*client));
    // The next requests see their own replies only.
    EXPECT_EQ(index_of(*client, "lo"), std::optional<std::uint32_t>(1));
    const RouteAdd add{.destination = make_address_v4("198.51.100.7"),
                       .prefix_len = 32,
                       .gateway = make_address_v4("192.0.2.1"),
                       .priority = 50};
    EXPECT_TRUE(block_on(client->add_route(add)));
    auto all = block_on(dump_table(*client, 100));
    ASSERT_TRUE(all);
    // The full dump afterwards must see exactly the 3000 table-100 routes, none lost to or doubled
    // by the abandoned one.
    EXPECT_EQ(all->size(), static_cast<std::size_t>(kRoutes));
    // Removes the added route so that the next round's add succeeds instead of meeting EEXIST.
    sh_ok("ip route del 198.51.100.7/32");
  }
}

// Eight tasks share one client. Each even task must count all 500 routes while odd tasks drop
// their dumps part way, because the connection task serves requests one at a time.
TEST_F(NetlinkClientTest, ConcurrentRequestsEachGetTheirOwnReply) {
  constexpr int kRoutes = 500;
  fill_table_100(kRoutes);
  auto client = open();

  std::vector<JoinHandle<std::size_t>> tasks;
  for (int t = 0; t < 8; ++t) {
    tasks.push_back(spawn(rt.strand(), [](std::shared_ptr<RouteClient> c, int t) -> asio::awaitable<std::size_t> {
      // Odd tasks abandon their dump after one route, between full ones.
      if (t % 2 == 1) {
        auto dump = co_await c->dump_routes();
        (void)co_await dump.next();
        co_return 0;
      }
      auto all = co_await dump_table(*c, 100);
      co_return all ? all->size() : 0;
    }(client, t)));
  }
  for (int t = 0; t < 8; ++t) {
    // Every task must finish; only the even ones carry a count to check, and the odd ones return
    // 0.
    auto n = block_on(tasks[t].join());
    ASSERT_TRUE(n);
    if (t % 2 == 0) {
      EXPECT_EQ(*n, static_cast<std::size_t>(kRoutes)) << "task " << t;
    }
  }
}

using vantrel::testing::open_fds;

TEST_F(NetlinkClientTest, SocketIsNonBlockingCloseOnExecAndClosedWithTheLastHandle) {
  // The first client is kept open so that descriptors the runtime creates lazily are already in
  // the baseline; only the new socket then differs.
  auto warm = open();  // the runtime's reactor opens its own descriptors on first use
  const auto before = open_fds();
  auto client = open();
  std::set<int> added;
  for (int fd : open_fds()) {
    if (!before.contains(fd)) added.insert(fd);
  }
  // Exactly one new descriptor means opening a client adds nothing but its socket.
  ASSERT_EQ(added.size(), 1u);
  const int fd = *added.begin();

  int type = 0, protocol = 0;
  socklen_t len = sizeof type;
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len), 0);
  len = sizeof protocol;
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &len), 0);
  EXPECT_EQ(type, SOCK_DGRAM);
  EXPECT_EQ(protocol, NETLINK_ROUTE);
  const int flags = ::fcntl(fd, F_GETFL);
  EXPECT_NE(flags & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);

  EXPECT_EQ(index_of(*client, "lo"), std::optional<std::uint32_t>(1));
  // Dropping the only handle closes the request channel, so the task's receive loop ends and its
  // socket closes. This happens asynchronously, hence the polling below.
  client.reset();
  // The connection task ends on its strand and closes the socket.
  EXPECT_TRUE(vantrel::testing::eventually([&] { return !open_fds().contains(fd); }, 2s))
      << "the socket outlived its last handle";
}

}  // namespace
}  // namespace vantrel::platform
