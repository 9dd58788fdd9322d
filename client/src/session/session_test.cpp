// The session's reconnect loop against scripted servers, a fake TUN and a
// recording route client: events, attempts, host-side steps and shutdown.
#include "client/src/session/session.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "client/src/session/test/fake_servers.hpp"
#include "common/block_on.hpp"
#include "common/test/log_capture.hpp"
#include "platform/src/routes/linux/test/fake_route_client.hpp"
#include "platform/src/tun/test/fake_tun.hpp"
#include "protocol/codec.hpp"
#include "protocol/data_channel.hpp"
#include "protocol/test/packets.hpp"
#include "tests/support/wait.hpp"

namespace vantrel::client {
namespace {

using namespace std::chrono_literals;
using asio::ip::make_address;
using test::FakeServers;
using Kind = FakeServers::Kind;

// Builds the configuration the scripted handshake hands back: the given address, MTU 1400, and
// routes that default to the single full-tunnel route. With that route the host side adds a VPN
// default route. Passing {} asks for no route at all, which keeps route setup out of the packet
// tests. Each fallback text is parsed with make_address, so a malformed one throws while the test
// is still being set up.
ServerConfig server_config(const char* assigned, std::vector<std::string> routes = {"0.0.0.0/0"},
                           std::vector<const char*> fallbacks = {}) {
  ServerConfig c;
  c.assigned_ip = make_address(assigned);
  c.mtu = 1400;
  c.routes = std::move(routes);
  for (auto f : fallbacks) c.fallbacks.push_back(make_address(f));
  return c;
}

// A server script that completes the handshake and hands back `c`; the other kinds used below are
// Refuse, Reject and Hang, and an empty behaviour makes the connect fail.
FakeServers::Behaviour accept(ServerConfig c) { return {Kind::Accept, std::move(c)}; }

// `.value()` ends the test at once on a text that does not parse. Host-name entries such as
// "vpn.example.com:443" parse as well, which the pruning tests need.
net::Endpoint endpoint(const std::string& text) { return net::parse_endpoint(text).value(); }

Endpoints endpoint_list(const std::vector<std::string>& texts) {
  Endpoints out;
  for (const auto& t : texts) out.push_back(endpoint(t));
  return out;
}

// Each test gets its own four-thread runtime, a log capture, scripted servers and a recording
// route table that is shared with every RouteManager the session creates. Every `start` then
// builds a fresh SessionParts from the fields below.
class SessionTest : public ::testing::Test {
 protected:
  SessionTest() {
    // Nothing here may reach the host's bus or resolver tool.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/vantrel-test-bus", 1);
    routes->set_link("tun0", 9);
    // The uplink's default route at a laptop's metric, which the VPN's beats.
    routes->put_route(platform::testing::make_dumped_route(
        {asio::ip::make_address_v4("0.0.0.0"), 0, asio::ip::make_address_v4("192.0.2.1"), 100u, {}}));
    // Short enough that a hanging endpoint gives way to the next within the 3 s the timeout test
    // allows.
    timings.connect_timeout = 1s;
    timings.retry_delay = 50ms;
    timings.reconnect_delay = 50ms;
    timings.tun_retry_delay = 100ms;
    timings.heartbeat_interval = 1h;
    timings.ping_interval = 1h;
  }
  // Runs in the destructor body, before the members go, so a session a test left running still
  // cleans up its routes while the route table and servers exist.
  ~SessionTest() override {
    if (handle) block_on(std::move(*handle).shutdown());
  }

  // Copies `timings` at call time, so a test has to change them before `start`.
  SessionParts parts() {
    SessionParts p;
    p.connect = [this](SessionConfig c) { return servers.connect(std::move(c)); };
    // Counts creations and records the requested MTU for the MTU test. It fails while
    // `tun_failures` is above zero; otherwise it keeps the fake's read sender and write receiver
    // so tests can inject packets and see what the session writes.
    p.host.create_tun = [this](const net::IpAddress&, std::uint16_t mtu) -> Result<platform::TunDevice> {
      ++tun_creations;
      tun_mtu = mtu;
      if (tun_failures > 0) {
        --tun_failures;
        return fail("all interface numbers 0-99 are in use or unavailable");
      }
      auto fake = platform::make_fake_tun("tun0", mtu);
      tun_reads = std::move(fake.reads);
      tun_written = std::move(fake.written);
      return std::move(fake.device);
    };
    // The error gets a context on top of its message, so the session's log line shows only the
    // outer "Failed to create netlink connection".
    p.host.create_route_manager = [this](std::string name) -> Result<platform::RouteManager> {
      if (route_manager_fails) {
        return std::unexpected(Error("no netlink").context("Failed to create netlink connection"));
      }
      return platform::RouteManager(routes, std::move(name));
    };
    // Keeps the sender instead of starting a watcher; a test simulates a system resume by sending
    // on it.
    p.spawn_resume_watcher = [this](Sender<Unit> tx) { resume_tx = std::move(tx); };
    p.timings = timings;
    return p;
  }

  // The session with these entries, written as the user (or the program)
  // writes them.
  void start(const std::vector<std::string>& endpoints) {
    // The configured endpoint is never dialled: each attempt copies the config and overwrites
    // `server_endpoint` with the entry being tried.
    auto [tx, rx] = channel<SessionStatus>(32);
    status_rx = std::move(rx);
    SessionConfig config{.server_endpoint = endpoint("configured:443"),
                         .peer_id = "peer",
                         .identity_key = "00",
                         .server_public_key = "11"};
    // `start` is rvalue-qualified, so the temporary Session is consumed; calling `start` again
    // replaces the handle, and the table tests rely on this.
    handle.emplace(Session{config, endpoint_list(endpoints), std::move(tx)}.start(parts()));
  }

  // The next status event; a test failure when none comes in time.
  std::optional<SessionStatus> next_event(std::chrono::milliseconds timeout = 5s) {
    return testing::receive_within(status_rx, timeout);
  }
  // On a missing or mismatched event this records a failure and returns a default T instead of
  // calling std::get on the wrong alternative, so the test goes on and reports every check.
  template <class T>
  T expect(std::chrono::milliseconds timeout = 5s) {
    auto e = next_event(timeout);
    EXPECT_TRUE(e) << "no event";
    if (!e) return T{};
    EXPECT_TRUE(std::holds_alternative<T>(*e)) << "unexpected event index " << e->index();
    return std::holds_alternative<T>(*e) ? std::get<T>(*e) : T{};
  }
  // The server end of the next accepted connection.
  test::DuplexEnd next_server_end() {
    // Blocks until the scripted servers accept the next connection. A caller that lets the end go
    // out of scope closes the server side; the traffic loop then ends and the session reconnects.
    auto end = block_on(servers.accepted().receive());
    EXPECT_TRUE(end);
    return std::move(*end);
  }
  // The handle is moved into shutdown and then reset, so the destructor does not shut down a
  // second time.
  void shutdown() {
    block_on(std::move(*handle).shutdown());
    handle.reset();
  }
  bool logged(std::string_view message) const { return cap.contains(message); }
  // Waits until `message` has been logged.
  bool await_log(std::string_view message, std::chrono::milliseconds timeout = 5s) const {
    return cap.wait_for(message, timeout);
  }
  // A message that was never logged gets `r.size()`, past every real index. An EXPECT_LT with a
  // missing first message therefore fails instead of passing by accident.
  std::size_t index_of(std::string_view message) const {
    auto r = cap.records();
    for (std::size_t i = 0; i < r.size(); ++i) {
      if (r[i].message == message) return i;
    }
    return r.size();
  }

  Runtime rt{4};
  log::Capture cap;
  SessionTimings timings;
  FakeServers servers;
  std::shared_ptr<platform::testing::FakeRouteClient> routes = std::make_shared<platform::testing::FakeRouteClient>();
  Sender<Result<IpPacket>> tun_reads;
  Receiver<IpPacket> tun_written;
  // Written by the session's runtime threads and read by the test thread.
  std::atomic<int> tun_creations{0};
  std::atomic<std::uint16_t> tun_mtu{0};
  int tun_failures = 0;
  bool route_manager_fails = false;
  // Filled by the resume-watcher hook once the session task starts.
  Sender<Unit> resume_tx;
  Receiver<SessionStatus> status_rx;
  std::optional<SessionHandle> handle;
};

TEST_F(SessionTest, FirstConnectionSetsUpTheHostAndReportsFallbacksBeforeConnected) {
  servers.set("198.51.100.7:443", accept(server_config("10.8.0.7", {"0.0.0.0/0"}, {"198.51.100.1", "2001:db8::5"})));
  start({"198.51.100.7:443"});
  auto fallbacks = expect<status::FallbacksUpdated>();
  EXPECT_EQ(fallbacks.addresses,
            (std::vector<net::IpAddress>{make_address("198.51.100.1"), make_address("2001:db8::5")}));
  auto connected = expect<status::Connected>();
  EXPECT_EQ(connected.endpoint, endpoint("198.51.100.7:443"));
  EXPECT_EQ(connected.assigned_ip, make_address("10.8.0.7"));
  EXPECT_TRUE(logged("✅ TUN device created (tun0)"));
  // Logged just after Connected has been sent.
  EXPECT_TRUE(await_log("VPN session active — connected to 198.51.100.7:443"));
  EXPECT_TRUE(await_log("Starting traffic loop"));
  EXPECT_LT(index_of("VPN session active — connected to 198.51.100.7:443"), index_of("Starting traffic loop"));
  EXPECT_TRUE(logged("Full-tunnel mode: adding default route via VPN..."));
  EXPECT_EQ(routes->routes().size(), 3u) << "the host's default route, the server host route, the VPN default route";

  shutdown();
  EXPECT_TRUE(logged("Cleaning up VPN routes and DNS..."));
  EXPECT_TRUE(std::holds_alternative<status::Disconnected>(next_event().value()));
  EXPECT_FALSE(next_event(100ms)) << "nothing after Disconnected";
  EXPECT_FALSE(logged("Shutdown signal received")) << "the loop is discarded, not run again";
  EXPECT_EQ(routes->routes().size(), 1u) << "only the host's own default route is left";
}

TEST_F(SessionTest, FailedPassesCountUpAndASuccessResetsTheCount) {
  start({"192.0.2.10:443", "192.0.2.11:443"});
  for (std::uint32_t n = 1; n <= 3; ++n) {
    auto r = expect<status::Reconnecting>();
    EXPECT_EQ(r.attempt, n);
    EXPECT_EQ(r.summary, fmt::format("all endpoints unreachable (attempt {})", n));
  }
  servers.set("192.0.2.11:443", accept(server_config("10.8.0.7")));
  while (auto e = next_event()) {
    if (std::holds_alternative<status::Connected>(*e)) break;
  }
  // From now on this endpoint fails, so dropping the server end leads to a failed pass rather than
  // a reconnection.
  servers.set("192.0.2.11:443", {});
  {
    auto end = next_server_end();
  }  // the server drops the connection
  EXPECT_EQ(expect<status::Reconnecting>().attempt, 1u);
  EXPECT_TRUE(logged("Connection to 192.0.2.10:443 failed: Failed to connect to 192.0.2.10:443"));
}

// The reconnection meets Reject at the first entry. endpoint_pass returns Rejected at once, so the
// two other entries are never dialled and the first appears twice in the attempts. fatal_path logs
// and sends Fatal before cleanup_routes_and_dns, and never sends Disconnected.
TEST_F(SessionTest, ARejectionEndsTheSessionWithoutTryingTheOtherEntries) {
  servers.set("192.0.2.1:443", accept(server_config("10.8.0.7")));
  start({"192.0.2.1:443", "192.0.2.2:443", "192.0.2.3:443"});
  expect<status::Connected>();
  servers.set("192.0.2.1:443", {Kind::Reject, {}});
  {
    auto end = next_server_end();
  }
  auto fatal = expect<status::Fatal>();
  EXPECT_EQ(fatal.error_text, "permanent rejection from 192.0.2.1:443: handshake_rejected:unknown peer");
  EXPECT_FALSE(next_event(200ms)) << "no Disconnected after Fatal";
  EXPECT_EQ(servers.attempts(), (std::vector<std::string>{"192.0.2.1:443", "192.0.2.1:443"}));
  EXPECT_LT(index_of("Connection to 192.0.2.1:443 failed: handshake_rejected:unknown peer"),
            index_of(fatal.error_text));
  EXPECT_LT(index_of(fatal.error_text), index_of("Cleaning up VPN routes and DNS..."));
  EXPECT_TRUE(await_log("✅ VPN routes removed"));
}

// Fatal only on the server's Reject, decided on its code: an error whose
// text merely holds the words, here through a host name, is an ordinary
// failure. A failure's causes follow its line, which shows the outermost
// message only.
TEST_F(SessionTest, OnlyTheServersRejectionIsFatalAndEveryFailureNamesItsCause) {
  // Each row runs one session: the script for its single endpoint, whether the first event is
  // Fatal, the lines that must appear in order, and a text that must appear in no line.
  struct Row {
    const char* endpoint;
    Kind kind;
    bool fatal;
    std::vector<std::string> logged;  // in this order
    const char* not_logged;
  };
  // The retry line says "0s" because whole_seconds truncates the 50 ms retry delay to 0. The first
  // row's host name contains "handshake_rejected", and it is still only an ordinary failure.
  const Row rows[] = {
      {"handshake_rejected.example:443",
       Kind::Refuse,
       false,
       {"Connection to handshake_rejected.example:443 failed: Failed to connect to handshake_rejected.example:443",
        "Connection to handshake_rejected.example:443 failed because: Connection refused (os error 111)",
        "all endpoints unreachable (attempt 1). Retrying in 0s..."},
       "permanent rejection"},
      {"192.0.2.1:443",
       Kind::Reject,
       true,
       {"Connection to 192.0.2.1:443 failed: handshake_rejected:unknown peer",
        "permanent rejection from 192.0.2.1:443: handshake_rejected:unknown peer"},
       "failed because"},  // a rejection has no cause
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.endpoint);
    cap.clear();
    servers.set(row.endpoint, {row.kind, {}});
    // Each row's `start` makes a new status channel and handle, and `shutdown` at the end of the
    // row resets the handle, so the rows do not share a session.
    start({row.endpoint});
    auto event = next_event();
    ASSERT_TRUE(event);
    EXPECT_EQ(std::holds_alternative<status::Fatal>(*event), row.fatal);
    EXPECT_EQ(std::holds_alternative<status::Reconnecting>(*event), !row.fatal);
    shutdown();
    std::vector<std::string> messages = cap.messages(std::nullopt, "vantrel_client::session");
    auto at = messages.begin();
    for (const auto& line : row.logged) {
      // Each search begins where the previous line was found, so lines that are present but out of
      // order are reported as missing.
      at = std::find(at, messages.end(), line);
      EXPECT_NE(at, messages.end()) << "missing or out of order: " << line;
    }
    for (const auto& m : messages) EXPECT_EQ(m.find(row.not_logged), std::string::npos) << m;
  }
}

// The shutdown arrives while select waits on the attempt, the shutdown channel and a 10 s
// deadline. The shutdown branch aborts and joins the attempt at once. net_ was never set, so
// cleanup has nothing to remove and logs nothing.
TEST_F(SessionTest, ShutdownAbandonsAHangingAttemptAtOnce) {
  timings.connect_timeout = 10s;
  servers.set("192.0.2.1:443", {Kind::Hang, {}});
  start({"192.0.2.1:443"});
  ASSERT_TRUE(await_log("Attempting connection to 192.0.2.1:443 (timeout 10s)"));
  auto t0 = std::chrono::steady_clock::now();
  shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_TRUE(std::holds_alternative<status::Disconnected>(next_event().value()));
  EXPECT_FALSE(logged("Cleaning up VPN routes and DNS...")) << "nothing was set up";
}

// The hanging entry uses up the 1 s connect timeout, then the second entry connects; 3 s leaves
// room for both.
TEST_F(SessionTest, AnAttemptThatTimesOutMovesOnToTheNextEntry) {
  servers.set("192.0.2.1:443", {Kind::Hang, {}});
  servers.set("192.0.2.2:443", accept(server_config("10.8.0.7")));
  start({"192.0.2.1:443", "192.0.2.2:443"});
  EXPECT_EQ(expect<status::Connected>(3s).endpoint, endpoint("192.0.2.2:443"));
  EXPECT_TRUE(logged("Connection to 192.0.2.1:443 timed out after 1s"));
}

// The request is queued before run_session starts, so try_receive at the first pass head succeeds.
// Disconnected is the only event and no endpoint is dialled. run_session is driven directly here,
// with no handle.
TEST_F(SessionTest, AShutdownQueuedBeforeTheTaskRunsEndsItAtTheFirstPassHead) {
  auto [shutdown_tx, shutdown_rx] = channel<Unit>(1);
  ASSERT_TRUE(shutdown_tx.try_send(Unit{}));
  auto [status_tx, rx] = channel<SessionStatus>(32);
  status_rx = std::move(rx);
  SessionConfig config{
      .server_endpoint = endpoint("192.0.2.1:443"), .peer_id = "peer", .identity_key = "00", .server_public_key = "11"};
  block_on(
      run_session(config, endpoint_list({"192.0.2.1:443"}), std::move(status_tx), std::move(shutdown_rx), parts()));
  EXPECT_TRUE(servers.attempts().empty());
  EXPECT_TRUE(std::holds_alternative<status::Disconnected>(next_event().value()));
  EXPECT_FALSE(next_event(50ms)) << "Disconnected is the first and only event";
  EXPECT_FALSE(logged("Cleaning up VPN routes and DNS...")) << "nothing was set up";
}

// The server end is held, so the connection can only end through the dropped handle. The test
// expects the same cleanup and Disconnected as an explicit shutdown.
TEST_F(SessionTest, DroppingTheHandleActsLikeShutdown) {
  servers.set("192.0.2.1:443", accept(server_config("10.8.0.7")));
  start({"192.0.2.1:443"});
  expect<status::Connected>();
  auto end = next_server_end();
  handle.reset();  // drops the shutdown sender and the task handle
  EXPECT_TRUE(std::holds_alternative<status::Disconnected>(next_event().value()));
  EXPECT_TRUE(logged("Cleaning up VPN routes and DNS..."));
}

// The first TUN creation fails: on_success waits tun_retry_delay (100 ms) and drops that
// connection. The next pass connects again and creates the device, hence two creations and two
// attempts.
TEST_F(SessionTest, AFailedTunCreationIsRetriedOnTheNextConnection) {
  tun_failures = 1;
  servers.set("192.0.2.1:443", accept(server_config("10.8.0.7")));
  start({"192.0.2.1:443"});
  EXPECT_EQ(expect<status::Connected>().endpoint, endpoint("192.0.2.1:443"));
  EXPECT_EQ(tun_creations.load(), 2);
  EXPECT_TRUE(logged("Failed to create TUN device: all interface numbers 0-99 are in use or unavailable"));
  EXPECT_EQ(servers.attempts().size(), 2u);
}

// Nothing is set up while the TUN device is missing: a shutdown request, or
// the handle's drop, ends the pause after a failed creation at once, and
// the session with it.
TEST_F(SessionTest, AShutdownEndsThePauseAfterAFailedTunCreation) {
  timings.tun_retry_delay = 20s;
  for (const bool drop_handle : {false, true}) {
    SCOPED_TRACE(drop_handle ? "handle dropped" : "shutdown requested");
    cap.clear();
    tun_creations = 0;
    tun_failures = 1;
    const std::size_t attempts = servers.attempts().size();
    servers.set("192.0.2.1:443", accept(server_config("10.8.0.7")));
    start({"192.0.2.1:443"});
    ASSERT_TRUE(await_log("Failed to create TUN device: all interface numbers 0-99 are in use or unavailable"));
    const auto t0 = std::chrono::steady_clock::now();
    if (drop_handle) {
      handle.reset();
    } else {
      shutdown();
    }
    EXPECT_TRUE(std::holds_alternative<status::Disconnected>(next_event().value()));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_FALSE(next_event(50ms)) << "Disconnected is the only event";
    EXPECT_EQ(tun_creations.load(), 1);
    EXPECT_EQ(servers.attempts().size(), attempts + 1);
    EXPECT_FALSE(logged("Cleaning up VPN routes and DNS...")) << "nothing was set up";
  }
}

// A packet over the largest a Data frame carries would end the connection
// (and, under load, every one after it): the interface never takes more.
TEST_F(SessionTest, TheInterfaceMtuIsTheServersCappedAtWhatAFrameCarries) {
  struct Row {
    std::uint16_t announced, interface;
  };
  for (const Row row : {Row{1400, 1400}, Row{65507, 65507}, Row{65508, 65507}, Row{65535, 65507}}) {
    SCOPED_TRACE(row.announced);
    cap.clear();
    ServerConfig config = server_config("10.8.0.7");
    config.mtu = row.announced;
    servers.set("192.0.2.1:443", accept(config));
    start({"192.0.2.1:443"});
    EXPECT_EQ(expect<status::Connected>().endpoint, endpoint("192.0.2.1:443"));
    EXPECT_EQ(tun_mtu.load(), row.interface);
    const auto warnings = cap.messages(log::Level::Warn, "vantrel_client::session");
    const std::string capped =
        "Server MTU " + std::to_string(row.announced) + " is more than a frame carries — the interface gets MTU 65507";
    EXPECT_EQ(warnings, row.announced > 65507 ? std::vector<std::string>{capped} : std::vector<std::string>{});
    shutdown();
  }
}

// The session comes up whatever the routes did; when no route leads into
// the tunnel although the server asked for some, a WARN says what that
// means for the user's traffic.
TEST_F(SessionTest, ARouteSetUpThatLeavesNoTunnelRouteIsCalledOut) {
  const std::string no_route = "No route leads into the tunnel: traffic does not go through the VPN";
  struct Row {
    const char* name;
    std::vector<std::string> routes;
    bool manager_fails;
    bool default_route_refused;
    const char* error;  // the ERROR line before the warning; nullptr: none
  };
  const Row rows[] = {
      {"full tunnel", {"0.0.0.0/0"}, false, false, nullptr},
      {"default route refused",
       {"0.0.0.0/0"},
       false,
       true,
       "Failed to setup VPN routes: Failed to add VPN default route: NetlinkError::Reply { code: -101, message: "
       "\"Network is unreachable\" }"},
      {"no route manager",
       {"0.0.0.0/0"},
       true,
       false,
       "Failed to create RouteManager: Failed to create netlink connection — continuing without route management"},
      {"no route manager, and no route asked for", {}, true, false, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    cap.clear();
    route_manager_fails = row.manager_fails;
    using Call = platform::testing::FakeRouteClient::Call;
    routes->set_injector([refused = row.default_route_refused](const Call& c) -> std::optional<platform::NetlinkError> {
      if (refused && c.add && c.add->prefix_len == 0) return platform::NetlinkError::reply(-ENETUNREACH);
      return std::nullopt;
    });
    servers.set("192.0.2.1:443", accept(server_config("10.8.0.7", row.routes)));
    start({"192.0.2.1:443"});
    expect<status::Connected>();
    const bool warned = logged(no_route);
    EXPECT_EQ(warned, row.error != nullptr);
    if (row.error) {
      EXPECT_EQ(index_of(row.error) + 1, index_of(no_route)) << "the warning follows the error";
    }
    shutdown();
    // The device's reader ends when its fake goes; its last lines must not
    // fall among the next row's.
    tun_reads = {};
    EXPECT_TRUE(await_log("TUN device closed"));
    EXPECT_TRUE(await_log("TUN reader task exited"));
  }
}

// The reconnection goes through reconnect_reuse_step, not first_time_host_setup, so the device is
// created once. Connected carries the new address, 10.8.0.9.
TEST_F(SessionTest, ReconnectionKeepsTheHostSideAndReportsTheNewAddress) {
  servers.set("192.0.2.1:443", accept(server_config("10.8.0.7")));
  start({"192.0.2.1:443"});
  expect<status::Connected>();
  servers.set("192.0.2.1:443", accept(server_config("10.8.0.9")));
  {
    auto end = next_server_end();
  }
  auto again = expect<status::Connected>();
  EXPECT_EQ(again.assigned_ip, make_address("10.8.0.9"));
  EXPECT_EQ(tun_creations.load(), 1);
  for (const char* line :
       {"Traffic loop exited — will reconnect",
        "VPN default route suspended — traffic takes the host's own default route during reconnect",
        "Default route and DNS suspended — traffic takes the host's own routes until the tunnel is back",
        "Reconnected to 192.0.2.1:443 — reusing existing TUN and routes",
        "VPN default route restored after reconnect"}) {
    EXPECT_TRUE(logged(line)) << line;
  }
  EXPECT_LT(index_of("Traffic loop exited — will reconnect"),
            index_of("Reconnected to 192.0.2.1:443 — reusing existing TUN and routes"));
}

// A reconnection to another server address brings that server's host route
// before the default route comes back, which would otherwise carry the new
// connection into the tunnel itself.
TEST_F(SessionTest, AReconnectionToAnotherAddressPinsItsHostRouteBeforeTheDefaultRoute) {
  servers.set("192.0.2.1:443", accept(server_config("10.8.0.7")));
  start({"192.0.2.1:443", "198.51.100.7:443"});
  expect<status::Connected>();
  servers.set("192.0.2.1:443", {});
  servers.set("198.51.100.7:443", accept(server_config("10.8.0.7")));
  const std::size_t from = routes->calls().size();
  {
    auto end = next_server_end();
  }
  EXPECT_EQ(expect<status::Connected>().endpoint, endpoint("198.51.100.7:443"));
  std::vector<std::string> adds;
  const auto calls = routes->calls();
  for (std::size_t i = from; i < calls.size(); ++i) {
    if (calls[i].add)
      adds.push_back(fmt::format("{}/{} via {}", calls[i].add->destination.to_string(), calls[i].add->prefix_len,
                                 calls[i].add->gateway.to_string()));
  }
  // The pass head puts the first server's route back first (it is there).
  EXPECT_EQ(adds, (std::vector<std::string>{"192.0.2.1/32 via 192.0.2.1", "198.51.100.7/32 via 192.0.2.1",
                                            "0.0.0.0/0 via 10.8.0.1"}));
  shutdown();
  EXPECT_EQ(routes->routes().size(), 1u) << "both host routes go at the end";
}

// What `vantrel_client=debug` adds: the endpoint list at the start and after
// each change, each attempt with its outcome, and each wait.
TEST_F(SessionTest, DebugLinesFollowTheEndpointsAndEachAttempt) {
  servers.set("192.0.2.9:443", {Kind::Hang, {}});
  servers.set("192.0.2.1:443", accept(server_config("10.8.0.7", {"0.0.0.0/0"}, {"198.51.100.1"})));
  start({"vpn.example.com:443", "192.0.2.9:443", "192.0.2.1:443"});
  expect<status::FallbacksUpdated>();
  expect<status::Connected>(3s);
  servers.set("192.0.2.1:443", {});
  servers.set("192.0.2.9:443", {});
  {
    auto end = next_server_end();
  }
  expect<status::Reconnecting>();
  shutdown();
  std::vector<std::string> lines;
  for (std::string m : cap.messages(log::Level::Debug, "vantrel_client::session")) {
    // The times vary from run to run.
    for (auto at = m.find(" after "); at != std::string::npos; at = m.find(" after ", at + 1)) {
      // 7 is the length of " after "; for example "failed after 12 ms" becomes "failed after N
      // ms".
      const auto digits = at + 7;
      auto end = digits;
      while (end < m.size() && std::isdigit(static_cast<unsigned char>(m[end]))) ++end;
      if (end > digits) m.replace(digits, end - digits, "N");
    }
    lines.push_back(std::move(m));
  }
  // {0} is filled per endpoint through fmt::runtime, as the template is not a literal format
  // string.
  const std::string refused = "(Failed to connect to {0}: Connection refused (os error 111))";
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "Endpoints to try: vpn.example.com:443, 192.0.2.9:443, 192.0.2.1:443",
                "Endpoint 1 of 3: vpn.example.com:443",
                "Attempt at vpn.example.com:443 failed after N ms " +
                    fmt::format(fmt::runtime(refused), "vpn.example.com:443") + " — the next endpoint at once",
                "Endpoint 2 of 3: 192.0.2.9:443",
                "Attempt at 192.0.2.9:443 timed out after N ms — the next endpoint at once",
                "Endpoint 3 of 3: 192.0.2.1:443",
                // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one line, split for width
                "Attempt at 192.0.2.1:443 connected after N ms: address 10.8.0.7, MTU 1400, routes [0.0.0.0/0], DNS "
                "[], fallbacks [198.51.100.1]",
                "Endpoints without host names: 192.0.2.9:443, 192.0.2.1:443",
                "Endpoints with the announced fallbacks: 192.0.2.9:443, 192.0.2.1:443, 198.51.100.1:443",
                "Next pass over the endpoints in 50 ms",
                "Endpoint 1 of 3: 192.0.2.9:443",
                "Attempt at 192.0.2.9:443 failed after N ms " + fmt::format(fmt::runtime(refused), "192.0.2.9:443") +
                    " — the next endpoint at once",
                "Endpoint 2 of 3: 192.0.2.1:443",
                "Attempt at 192.0.2.1:443 failed after N ms " + fmt::format(fmt::runtime(refused), "192.0.2.1:443") +
                    " — the next endpoint at once",
                "Endpoint 3 of 3: 198.51.100.1:443",
                "Attempt at 198.51.100.1:443 failed after N ms " +
                    fmt::format(fmt::runtime(refused), "198.51.100.1:443") + " — no endpoint left in this pass",
                "Next pass over the endpoints in 50 ms",
            }));
}

// The host-name entry fails and the address entry connects, so the first pass takes attempts 0 and
// 1. After pruning, the second pass starts with the kept address and then the fallback, which has
// taken the port 8443.
TEST_F(SessionTest, PruningKeepsAddressEntriesAndFallbacksFollowThePortRule) {
  servers.set("203.0.113.7:8443", accept(server_config("10.8.0.7", {}, {"198.51.100.1", "203.0.113.7"})));
  start({"vpn.example.com:8443", "203.0.113.7:8443"});
  expect<status::FallbacksUpdated>();
  expect<status::Connected>();
  servers.set("203.0.113.7:8443", {});
  {
    auto end = next_server_end();
  }
  expect<status::Reconnecting>();
  auto attempts = servers.attempts();
  ASSERT_GE(attempts.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(attempts.begin() + 2, attempts.begin() + 4),
            (std::vector<std::string>{"203.0.113.7:8443", "198.51.100.1:8443"}));
}

// Announcements are capped, per announcement and over the session's life:
// a server (or anyone on the path) announcing many addresses cannot make
// every later pass walk them.
TEST_F(SessionTest, AnnouncedFallbacksAreCapped) {
  static_assert(kMaxAnnouncedFallbacks == 4, "the addresses below assume four");
  servers.set("192.0.2.1:443", accept(server_config("10.8.0.7", {},
                                                    {"198.51.100.1", "198.51.100.2", "198.51.100.3", "198.51.100.4",
                                                     "198.51.100.5", "198.51.100.6"})));
  start({"192.0.2.1:443"});
  EXPECT_EQ(expect<status::FallbacksUpdated>().addresses,
            (std::vector<net::IpAddress>{make_address("198.51.100.1"), make_address("198.51.100.2"),
                                         make_address("198.51.100.3"), make_address("198.51.100.4")}));
  expect<status::Connected>();
  EXPECT_TRUE(logged("Ignoring 2 of 6 announced fallbacks — at most 4 are used"));

  // The next connection announces others: reported for caching, but the
  // list holds its four announced entries already.
  servers.set("192.0.2.1:443", accept(server_config("10.8.0.7", {}, {"198.51.100.7", "198.51.100.1"})));
  {
    auto end = next_server_end();
  }
  EXPECT_EQ(expect<status::FallbacksUpdated>().addresses,
            (std::vector<net::IpAddress>{make_address("198.51.100.7"), make_address("198.51.100.1")}));
  expect<status::Connected>();
  EXPECT_TRUE(logged("Ignoring 1 of 2 announced fallbacks — at most 4 are used"));

  servers.set("192.0.2.1:443", {});
  {
    auto end = next_server_end();
  }
  expect<status::Reconnecting>();
  const auto attempts = servers.attempts();
  ASSERT_GE(attempts.size(), 7u);
  // Two connections, then the failed pass.
  EXPECT_EQ(std::vector<std::string>(attempts.begin() + 2, attempts.begin() + 7),
            (std::vector<std::string>{"192.0.2.1:443", "198.51.100.1:443", "198.51.100.2:443", "198.51.100.3:443",
                                      "198.51.100.4:443"}));
}

// No entry has an address, so prune_endpoints leaves the host name in place and the failed pass
// still dials it.
TEST_F(SessionTest, AHostNameAloneSurvivesPruning) {
  servers.set("vpn.example.com:443", accept(server_config("10.8.0.7")));
  start({"vpn.example.com:443"});
  expect<status::Connected>();
  servers.set("vpn.example.com:443", {});
  {
    auto end = next_server_end();
  }
  expect<status::Reconnecting>();
  EXPECT_EQ(servers.attempts(), (std::vector<std::string>{"vpn.example.com:443", "vpn.example.com:443"}));
}

// The server end is held, so only the resume message, the select's third source, can end this
// connection. The log reads 0s because whole_seconds truncates the short uptime.
TEST_F(SessionTest, AResumeDropsTheConnectionAndReconnects) {
  servers.set("192.0.2.1:443", accept(server_config("10.8.0.7")));
  start({"192.0.2.1:443"});
  expect<status::Connected>();
  auto end = next_server_end();
  ASSERT_TRUE(resume_tx.try_send(Unit{}));
  expect<status::Connected>();
  EXPECT_TRUE(logged("System resume detected after 0s — dropping TCP session for immediate reconnect"));
}

// whole_seconds truncates, so the first tick at about one second reads "1s".
TEST_F(SessionTest, HeartbeatShowsTheWholeSecondsOfTheConnection) {
  timings.heartbeat_interval = 1s;
  servers.set("192.0.2.1:443", accept(server_config("10.8.0.7")));
  start({"192.0.2.1:443"});
  expect<status::Connected>();
  auto end = next_server_end();
  EXPECT_TRUE(await_log("VPN heartbeat — 1s, connected to 192.0.2.1:443", 3s));
}

// The relay drops instead of waiting: with the connection stalled (the
// server reads nothing), the TUN side keeps taking every packet.
TEST_F(SessionTest, AStalledConnectionNeverHoldsUpTheTunSide) {
  servers.set("192.0.2.1:443", accept(server_config("10.8.0.7", {})));
  start({"192.0.2.1:443"});
  expect<status::Connected>();
  auto end = next_server_end();
  auto fed = block_on([](Sender<Result<IpPacket>>& reads) -> asio::awaitable<int> {
    std::vector<std::uint8_t> packet(1400, 0x45);
    int n = 0;
    for (; n < 5000; ++n) {
      Result<IpPacket> item = Bytes::copy_of(std::span<const std::uint8_t>(packet));
      bool sent = co_await reads.send(std::move(item));
      if (!sent) break;
    }
    co_return n;
  }(tun_reads));
  EXPECT_EQ(fed, 5000) << "the TUN side was never held up";
}

// A packet read from the TUN interface reaches the server sealed under the
// client-to-server key, and the server's sealed answer comes out of the TUN
// interface.
TEST_F(SessionTest, PacketsCrossTheConnectionBothWays) {
  servers.set("192.0.2.1:443", accept(server_config("10.8.0.7", {})));
  start({"192.0.2.1:443"});
  expect<status::Connected>();
  auto end = next_server_end();
  const std::vector<std::uint8_t> out_packet(60, 0x45), in_packet(80, 0x46);
  ASSERT_TRUE(tun_reads.try_send(Bytes::copy_of(std::span<const std::uint8_t>(out_packet))));

  // Bytes accumulate in the buffer until decode_packet yields a whole packet; end of stream or a
  // read error gives nullopt. The packet is opened under the default-constructed client-to-server
  // key, the key the scripted handshake is expected to hand out.
  auto received = block_on([](test::DuplexEnd& end) -> asio::awaitable<std::optional<IpPacket>> {
    protocol::RecvBuffer buf(8192);
    protocol::SessionKeys keys;  // the fake handshake hands out all-zero keys
    for (;;) {
      auto spare = buf.spare();
      auto n = co_await end.read_some(spare);
      if (!n || *n == 0) co_return std::nullopt;
      buf.commit(*n);
      auto p = protocol::decode_packet(buf);
      if (p && *p) co_return protocol::open_data_packet(keys.client_to_server.span(), **p);
    }
  }(end));
  ASSERT_TRUE(received);
  EXPECT_EQ(*received, Bytes::copy_of(std::span<const std::uint8_t>(out_packet)));

  protocol::SessionKeys keys;
  std::uint64_t counter = 0;
  // Counter 0 for the first server-to-client packet; the traffic loop must open it and write the
  // plain packet to the TUN interface.
  auto sealed = protocol::test::seal_data_packet(keys.server_to_client.span(), counter, in_packet);
  ASSERT_TRUE(sealed && *sealed);
  end.feed(protocol::encode_packet(**sealed).span());
  auto written = block_on(tun_written.receive());
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, Bytes::copy_of(std::span<const std::uint8_t>(in_packet)));
}

}  // namespace
}  // namespace vantrel::client
