/*
 * Runs Connection against a private bus and a fake service, checking the system bus address,
 * connect failures, typed arguments and decoded replies, error replies, calls with no time limit,
 * waits that block no worker, signal matching and back-pressure, and cleanup on drop. Each test
 * gets its own PrivateBus from the fixture and starts a FakeBusService on it. It then runs one
 * coroutine under block_on on a Runtime and checks the result afterwards, so no assertion runs
 * inside the coroutine. The service records each call it receives as text, and the tests compare
 * those records with what was sent.
 */
#include "platform/src/dbus/connection.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <optional>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/block_on.hpp"
#include "common/runtime.hpp"
#include "tests/dbus/private_bus.hpp"
#include "tests/support/process.hpp"
#include "tests/support/wait.hpp"

namespace vantrel::platform::dbus {
namespace {

using namespace std::chrono_literals;
using testing::FakeBusService;
using testing::FakeServiceOptions;
using testing::PrivateBus;

// Only the argument changes between tests: an int32 gives a call the service accepts, while a
// string gives WrongArgumentType, which the tests expect to end in InvalidArgs.
MethodCall revert_link(Value index) {
  return {"org.freedesktop.resolve1",
          "/org/freedesktop/resolve1",
          "org.freedesktop.resolve1.Manager",
          "RevertLink",
          {std::move(index)}};
}

// All four fields are set, so only PrepareForSleep from that sender, path and interface is
// delivered, and SomethingElse from the same service is filtered out.
const SignalMatch kPrepareForSleep{"org.freedesktop.login1", "/org/freedesktop/login1",
                                   "org.freedesktop.login1.Manager", "PrepareForSleep"};

// The bus is a fixture member, so each test gets a fresh one that is built before the test body
// and torn down after it.
class DbusTest : public ::testing::Test {
 protected:
  PrivateBus bus;
};

TEST_F(DbusTest, SystemBusAddressComesFromTheEnvironmentElseTheWellKnownSocket) {
  // Unset first, so that a variable inherited from the test environment cannot decide the first
  // expectation.
  unsetenv(kSystemBusAddressVariable);
  EXPECT_EQ(system_bus_address(), "unix:path=/var/run/dbus/system_bus_socket");
  setenv(kSystemBusAddressVariable, "unix:path=/tmp/elsewhere", 1);
  EXPECT_EQ(system_bus_address(), "unix:path=/tmp/elsewhere");
}

TEST_F(DbusTest, OpenSystemConnectsToTheBusNamedByTheEnvironment) {
  // open_system takes its address from system_bus_address, so this test reaches the fake service
  // only if use_as_system_bus points that lookup at the private bus.
  bus.use_as_system_bus();
  FakeBusService service(bus);
  Runtime rt(2);
  auto reply = block_on([]() -> asio::awaitable<Result<Message>> {
    auto conn = co_await Connection::open_system();
    if (!conn) co_return std::unexpected(conn.error());
    co_return co_await conn->call(revert_link(std::int32_t{3}));
  }());
  ASSERT_TRUE(reply) << reply.error().full();
  // The service records each call as the member followed by its formatted arguments, so the int32
  // 3 shows up as "RevertLink 3".
  EXPECT_EQ(service.calls(), std::vector<std::string>{"RevertLink 3"});
}

TEST_F(DbusTest, OpeningAMissingSocketFailsWithTheAddressAndTheOsError) {
  testing::TempDir dir;
  // The file name lies in a fresh temporary directory, so nothing listens there and the connect
  // fails with ENOENT.
  const std::string address = "unix:path=" + dir.file("missing");
  Runtime rt(2);
  auto error = block_on([&]() -> asio::awaitable<std::optional<Error>> {
    auto conn = co_await Connection::open(address);
    if (conn) co_return std::nullopt;
    co_return conn.error();
  }());
  ASSERT_TRUE(error);
  // The outer context comes first in the chain, added by the connection as "Cannot connect to"
  // plus the address, and the OS text comes after it.
  EXPECT_EQ(error->chain(), (std::vector<std::string>{"Cannot connect to " + address, "No such file or directory"}));
}

TEST_F(DbusTest, TypedArgumentsReachTheServiceAndRepliesAreDecoded) {
  FakeBusService service(bus);
  Runtime rt(2);
  auto replies = block_on([&]() -> asio::awaitable<std::pair<Result<Message>, Result<Message>>> {
    auto conn = co_await Connection::open(bus.address());
    if (!conn) co_return std::pair{std::unexpected(conn.error()), std::unexpected(conn.error())};
    // Array's signature is "a" followed by its element signature, so entries goes out as a(iay)
    // and the whole call as ia(iay). The second struct's byte array is empty, and its "y" still
    // gives the element type.
    Array entries{
        "(iay)",
        {Struct{{std::int32_t{2}, Array{"y", {std::uint8_t{10}, std::uint8_t{8}, std::uint8_t{0}, std::uint8_t{1}}}}},
         Struct{{std::int32_t{10}, Array{"y", {}}}}}};
    MethodCall set_link_dns{.destination = "org.freedesktop.resolve1",
                            .path = "/org/freedesktop/resolve1",
                            .interface = "org.freedesktop.resolve1.Manager",
                            .member = "SetLinkDNS",
                            .args = {std::int32_t{7}, entries}};
    // This call goes to the bus daemon rather than the fake service. It returns the unique name of
    // whoever owns resolve1, and unique names start with ':'.
    MethodCall get_name_owner{.destination = "org.freedesktop.DBus",
                              .path = "/org/freedesktop/DBus",
                              .interface = "org.freedesktop.DBus",
                              .member = "GetNameOwner",
                              .args = {std::string("org.freedesktop.resolve1")}};
    auto set = co_await conn->call(std::move(set_link_dns));
    auto owner = co_await conn->call(std::move(get_name_owner));
    co_return std::pair{std::move(set), std::move(owner)};
  }());
  ASSERT_TRUE(replies.first) << replies.first.error().full();
  // SetLinkDNS returns nothing, so the reply decodes to an empty signature.
  EXPECT_EQ(replies.first->signature, "");
  EXPECT_EQ(service.calls(), std::vector<std::string>{"SetLinkDNS 7, [(2, [10, 8, 0, 1]), (10, [])]"});

  ASSERT_TRUE(replies.second) << replies.second.error().full();
  EXPECT_EQ(replies.second->signature, "s");
  ASSERT_TRUE(replies.second->body);
  ASSERT_EQ(replies.second->body->size(), 1u);
  const auto* owner = std::get_if<std::string>(&replies.second->body->front());
  ASSERT_NE(owner, nullptr);
  EXPECT_TRUE(owner->starts_with(":")) << *owner;
}

struct ErrorCase {
  const char* name;
  MethodCall call;
  // Without a chain, only the error name is checked, plus the rule that the chain has a second,
  // non-empty entry holding the message.
  std::vector<std::string> expected_chain;  // empty: only the name is checked
  std::string expected_name;
};

// Gives gtest the case name to print when it reports a parameter.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class DbusCallErrorTest : public DbusTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(DbusCallErrorTest, ErrorRepliesKeepTheDbusErrorNameAndMessage) {
  FakeServiceOptions options;
  // Only RevertLink is set up to fail. The other two errors come from the service rejecting the
  // argument type and from the bus daemon finding no owner for the name.
  options.failures = {{"RevertLink", "org.freedesktop.resolve1.NoSuchLink", "Link 7 not known"}};
  FakeBusService service(bus, options);
  Runtime rt(2);
  auto reply = block_on([&]() -> asio::awaitable<Result<Message>> {
    auto conn = co_await Connection::open(bus.address());
    if (!conn) co_return std::unexpected(conn.error());
    co_return co_await conn->call(GetParam().call);
  }());
  ASSERT_FALSE(reply);
  const auto& chain = reply.error().chain();
  if (!GetParam().expected_chain.empty()) {
    EXPECT_EQ(chain, GetParam().expected_chain);
  }
  // Every error reply becomes exactly two links: the D-Bus error name, then its message.
  ASSERT_EQ(chain.size(), 2u) << reply.error().full();
  EXPECT_EQ(chain[0], GetParam().expected_name);
  EXPECT_FALSE(chain[1].empty());
}

// The generator turns each case's name into the test's name, so every name must be a valid
// identifier.
INSTANTIATE_TEST_SUITE_P(
    Cases, DbusCallErrorTest,
    ::testing::Values(
        ErrorCase{"FailedMethod",
                  revert_link(std::int32_t{7}),
                  {"org.freedesktop.resolve1.NoSuchLink", "Link 7 not known"},
                  "org.freedesktop.resolve1.NoSuchLink"},
        ErrorCase{"WrongArgumentType", revert_link(std::string("7")), {}, "org.freedesktop.DBus.Error.InvalidArgs"},
        ErrorCase{"NobodyOwnsTheName",
                  {"org.example.Nobody", "/org/example/Nobody", "org.example.Nobody", "Hello", {}},
                  {},
                  "org.freedesktop.DBus.Error.ServiceUnknown"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DbusTest, CallsWaitForTheirReplyWithoutATimeLimit) {
  // sd-bus's default limit, shortened here, must not apply to our calls.
  setenv("SYSTEMD_BUS_TIMEOUT", "100ms", 1);
  FakeServiceOptions options;
  // The 600 ms delay is six times the 100 ms limit set above. If that limit applied, the call
  // would fail with a timeout, and the reply stays a success only because start_call passes
  // UINT64_MAX.
  options.delays = {{"RevertLink", 600ms}};
  FakeBusService service(bus, options);
  Runtime rt(2);
  auto reply = block_on([&]() -> asio::awaitable<Result<Message>> {
    auto conn = co_await Connection::open(bus.address());
    if (!conn) co_return std::unexpected(conn.error());
    co_return co_await conn->call(revert_link(std::int32_t{7}));
  }());
  EXPECT_TRUE(reply) << reply.error().full();
}

TEST_F(DbusTest, WaitingForASlowReplyBlocksNoWorkerThread) {
  FakeServiceOptions options;
  options.delays = {{"RevertLink", 500ms}};
  FakeBusService service(bus, options);
  Runtime rt(1);  // one worker: a blocking wait would stop everything else
  auto side_done = std::make_shared<std::atomic<bool>>(false);
  auto outcome = block_on([&]() -> asio::awaitable<std::pair<bool, bool>> {
    auto conn = co_await Connection::open(bus.address());
    if (!conn) co_return std::pair{false, false};
    // The side task needs the only worker for its 20 ms timer. It can finish before the 500 ms
    // reply only if the reply is awaited through asio instead of a blocking call.
    spawn(Runtime::current().strand(), [](std::shared_ptr<std::atomic<bool>> done) -> asio::awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
      co_await t.async_wait(asio::use_awaitable);
      *done = true;
    }(side_done));
    auto reply = co_await conn->call(revert_link(std::int32_t{7}));
    // side_done is read only after the reply arrives, so true means the side task ran while the
    // call was pending.
    co_return std::pair{reply.has_value(), side_done->load()};
  }());
  EXPECT_TRUE(outcome.first);
  EXPECT_TRUE(outcome.second) << "another task made no progress while the reply was awaited";
}

TEST_F(DbusTest, SignalsArriveInOrderOnlyWhenMatchedAndEndWhenTheBusGoesAway) {
  FakeServiceOptions options;
  options.resolve1 = false;
  options.login1 = true;
  FakeBusService login(bus, options);
  Runtime rt(2);
  struct Seen {
    std::vector<Message> signals;
    bool ended = false;
    std::optional<Error> error;
  };
  auto seen = block_on([&]() -> asio::awaitable<Seen> {
    Seen out;
    auto conn = co_await Connection::open(bus.address());
    if (!conn) co_return Seen{{}, false, conn.error()};
    auto stream = co_await conn->subscribe(kPrepareForSleep);
    if (!stream) co_return Seen{{}, false, stream.error()};
    // Five signals are emitted and four match. They carry different signatures because the stream
    // applies no check on the body and passes on whatever it decodes.
    login.emit("PrepareForSleep", "b", {"true"});
    login.emit("SomethingElse", "b", {"true"});
    login.emit("PrepareForSleep", "b", {"false"});
    login.emit("PrepareForSleep", "s", {"hello"});
    login.emit("PrepareForSleep", "bb", {"true", "false"});
    for (int i = 0; i < 4; ++i) {
      auto m = co_await stream->receive();
      if (!m) co_return out;
      out.signals.push_back(std::move(*m));
    }
    // Stopping the daemon makes the pump see a lost connection. That drops the signal sender, so
    // the next receive returns no value.
    bus.stop();
    out.ended = !(co_await stream->receive()).has_value();
    co_return out;
  }());
  ASSERT_FALSE(seen.error) << seen.error->full();
  ASSERT_EQ(seen.signals.size(), 4u);
  const std::vector<std::pair<std::string, std::vector<Value>>> expected = {
      {"b", {true}}, {"b", {false}}, {"s", {std::string("hello")}}, {"bb", {true, false}}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const Message& m = seen.signals[i];
    EXPECT_EQ(m.member, "PrepareForSleep");
    EXPECT_EQ(m.path, "/org/freedesktop/login1");
    EXPECT_EQ(m.interface, "org.freedesktop.login1.Manager");
    EXPECT_EQ(m.signature, expected[i].first) << "signal " << i;
    EXPECT_TRUE(m.body == expected[i].second) << "signal " << i;
  }
  EXPECT_TRUE(seen.ended) << "the stream did not end when the daemon went away";
}

TEST_F(DbusTest, AFullSignalStreamHoldsSignalsBackInsteadOfDroppingThem) {
  // 200 signals are more than the stream's 64-signal queue. The extra signals must be held back
  // and the bus left unread, rather than dropped, to arrive complete and in order.
  constexpr std::uint32_t kSignals = 200;
  FakeServiceOptions options;
  options.resolve1 = false;
  options.login1 = true;
  FakeBusService login(bus, options);
  Runtime rt(2);
  auto values = block_on([&]() -> asio::awaitable<std::vector<std::uint32_t>> {
    std::vector<std::uint32_t> out;
    auto conn = co_await Connection::open(bus.address());
    if (!conn) co_return out;
    auto stream = co_await conn->subscribe(kPrepareForSleep);
    if (!stream) co_return out;
    for (std::uint32_t i = 0; i < kSignals; ++i) login.emit("PrepareForSleep", "u", {std::to_string(i)});
    // Let the stream fill up before anything is taken from it.
    asio::steady_timer t(co_await asio::this_coro::executor, 300ms);
    co_await t.async_wait(asio::use_awaitable);
    while (out.size() < kSignals) {
      // A 5 s wait with nothing ready, or a malformed message, ends the loop early. The result
      // then has fewer values than expected, and the comparison below fails.
      if (!co_await vantrel::testing::async_ready_within(*stream, 5s)) break;
      auto m = stream->try_receive();
      if (!m || !m->body || m->body->size() != 1) break;
      out.push_back(std::get<std::uint32_t>(m->body->front()));
    }
    co_return out;
  }());
  std::vector<std::uint32_t> expected(kSignals);
  for (std::uint32_t i = 0; i < kSignals; ++i) expected[i] = i;
  EXPECT_EQ(values, expected);
}

TEST_F(DbusTest, DroppingTheConnectionEndsItsStreamsAndReleasesTheSocket) {
  FakeServiceOptions options;
  options.login1 = true;
  FakeBusService login(bus, options);
  Runtime rt(2);
  // The runtime's reactor opens its own descriptors on first use.
  block_on([]() -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
    co_await t.async_wait(asio::use_awaitable);
  }());
  // Counted after the warm-up, so only descriptors opened by the connection itself can change the
  // number.
  const std::size_t fds_before = vantrel::testing::open_fds().size();
  auto ended = block_on([&]() -> asio::awaitable<bool> {
    SignalStream stream;
    {
      auto conn = co_await Connection::open(bus.address());
      if (!conn) co_return false;
      auto s = co_await conn->subscribe(kPrepareForSleep);
      if (!s) co_return false;
      stream = std::move(*s);
    }
    // The stream ends with no value once the close has dropped the signal sender.
    co_return !(co_await stream.receive()).has_value();
  }());
  EXPECT_TRUE(ended);
  // An equal count shows that the bus socket was closed. The asio descriptor gives it up and
  // sd-bus closes it, so no descriptor outlives the connection.
  EXPECT_EQ(vantrel::testing::open_fds().size(), fds_before);
}

}  // namespace
}  // namespace vantrel::platform::dbus
