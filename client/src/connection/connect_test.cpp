// The TCP step and connect_to_server over plain TCP, in a namespace of the
// test's own, against the test server or sockets the test holds.
#include "client/src/connection/connection.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>

#include <gtest/gtest.h>
#include <boost/asio/error.hpp>

#include "client/src/connection/test/net_fixture.hpp"
#include "common/block_on.hpp"
#include "common/test/log_capture.hpp"
#include "tests/support/process.hpp"
#include "tests/support/wait.hpp"

namespace vantrel::client {
namespace {

using namespace std::chrono_literals;
using vantrel::testing::TestServer;
using Candidates = std::vector<net::SocketAddress>;

// Log target under which the connection code's messages are captured and compared.
constexpr std::string_view kTarget = "vantrel_client::connection";

// make_address throws on text that is not an address, so a typo in a test address fails loudly.
net::SocketAddress at(const std::string& ip, std::uint16_t port) { return {asio::ip::make_address(ip), port}; }

// A resolver that records its queries ("name:port") and answers from a
// table, or asks the system for names it does not know.
struct ScriptedResolver {
  // Keyed by the same "name:port" text the resolver records as a query.
  std::map<std::string, Result<Candidates>> answers;
  // Shared, so every copy of the resolver closure records into the one vector the test reads
  // afterwards.
  std::shared_ptr<std::vector<std::string>> queries = std::make_shared<std::vector<std::string>>();

  HostResolver resolver() const {
    // The closure captures a copy of answers, so entries must be added before resolver() is
    // called; each test emplaces first.
    return [answers = answers, queries = queries](
               std::string name, std::uint16_t port) -> asio::awaitable<Result<std::vector<net::SocketAddress>>> {
      const std::string query = fmt::format("{}:{}", name, port);
      queries->push_back(query);
      if (auto it = answers.find(query); it != answers.end()) co_return it->second;
      // Names without a scripted answer, such as localhost, go to the system lookup.
      auto resolved = co_await net::lookup_host(std::move(name), port);
      co_return resolved;
    };
  }
};

// -1 stays in place if getsockopt fails, and the EXPECT marks the failure.
int int_option(TcpSocket& s, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  EXPECT_EQ(::getsockopt(s.native_handle(), level, name, &v, &len), 0);
  return v;
}

class Connect : public test::NetTest {};

// One literal connect and two by name. The recorded queries show no lookup for the literal and a
// fresh lookup for each use of the name. The server counts all three connections.
TEST_F(Connect, ALiteralAddressIsNeverLookedUpAndANameIsLookedUpEveryTime) {
  TestServer server(server_args());
  const std::string port = std::to_string(server.port());
  ScriptedResolver counting;
  const HostResolver resolve = counting.resolver();
  for (const std::string& endpoint : {"127.0.0.1:" + port, "localhost:" + port, "localhost:" + port}) {
    SCOPED_TRACE(endpoint);
    const auto cfg = config(endpoint);
    auto result = block_on(connect_to_server(cfg, resolve));
    ASSERT_TRUE(result) << result.error().full();
  }
  EXPECT_EQ(*counting.queries, (std::vector<std::string>{"localhost:" + port, "localhost:" + port}));
  EXPECT_TRUE(server.wait_for("conn=3 established"));
}

// An IPv6 address, as the user writes it in brackets or as a name resolves
// to it: the address is never looked up, the name is.
TEST_F(Connect, AnIpv6AddressConnectsWrittenOrResolved) {
  std::vector<std::string> args = server_args();
  // Port 0 on [::1] lets the system pick the port, which server.port() reads back.
  args.insert(args.end(), {"--listen", "[::1]:0"});
  TestServer server(args);
  const std::uint16_t port = server.port();
  const std::string name = fmt::format("vpn.test:{}", port);
  ScriptedResolver scripted;
  // The scripted name resolves only to ::1, so success proves the IPv6 candidate was used.
  scripted.answers.emplace(name, Candidates{at("::1", port)});
  const HostResolver resolve = scripted.resolver();
  for (const std::string& endpoint : {fmt::format("[::1]:{}", port), name}) {
    SCOPED_TRACE(endpoint);
    const auto cfg = config(endpoint);
    auto result = block_on(connect_to_server(cfg, resolve));
    ASSERT_TRUE(result) << result.error().full();
  }
  EXPECT_EQ(*scripted.queries, std::vector<std::string>{name}) << "the bracketed literal is not looked up";
  EXPECT_TRUE(server.wait_for("conn=2 established"));
}

TEST_F(Connect, CandidatesAreTriedInOrderAndTheLastFailureIsTheCause) {
  TestServer server(server_args());
  const std::uint16_t port = server.port();
  // The expected messages come from the platform's own error texts, so the wording matches
  // whatever system runs the test.
  const std::string refused = error_code(asio::error::connection_refused).message();
  const std::string unreachable = error_code(asio::error::network_unreachable).message();
  struct Row {
    std::string name;
    Result<Candidates> answer;
    std::vector<std::string> error;  // the whole chain; empty: connects
  };
  // Nothing listens on 127.0.0.2; 192.0.2.0/24 has no route here.
  const std::vector<Row> rows = {
      {"refusing first, listening second", Candidates{at("127.0.0.2", port), at("127.0.0.1", port)}, {}},
      {"listening first", Candidates{at("127.0.0.1", port), at("127.0.0.2", port)}, {}},
      {"both fail: the second's refusal",
       Candidates{at("192.0.2.1", port), at("127.0.0.2", port)},
       {"Failed to connect to vpn.test:443", refused}},
      {"both fail: the second's unreachable network",
       Candidates{at("127.0.0.2", port), at("192.0.2.1", port)},
       {"Failed to connect to vpn.test:443", unreachable}},
      {"no address", Candidates{}, {"Failed to connect to vpn.test:443", "vpn.test:443 resolved to no address"}},
      {"resolver error",
       fail("failed to lookup address information: Name or service not known"),
       {"Failed to connect to vpn.test:443", "failed to lookup address information: Name or service not known"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    log::Capture cap;
    ScriptedResolver scripted;
    scripted.answers.emplace("vpn.test:443", row.answer);
    const auto cfg = config("vpn.test:443");
    auto result = block_on(connect_to_server(cfg, scripted.resolver()));
    // An empty expected chain means this row must connect.
    if (row.error.empty()) {
      ASSERT_TRUE(result) << result.error().full();
      EXPECT_TRUE(cap.contains("✅ Connected via TCP"));
    } else {
      ASSERT_FALSE(result);
      // The chain holds the outer "Failed to connect" message, then the cause from the last
      // candidate tried, not the first.
      EXPECT_EQ(result.error().chain(), row.error);
      EXPECT_FALSE(cap.contains("✅ Connected via TCP"));
    }
  }
  ASSERT_TRUE(server.wait_for("conn=2 established"));
  EXPECT_FALSE(server.wait_for("conn=3", 200ms));  // one connection per success, none wasted
}

// (An endpoint without a port never gets this far: start-up refuses it.)
TEST_F(Connect, ARefusedConnectionFailsBeforeAnyTlsWork) {
  log::Capture cap;
  // Nothing listens on port 1, so the connect is refused. Although TLS is on, the error holds only
  // the TCP failure.
  auto cfg = config("127.0.0.1:1");
  cfg.tls = true;
  auto result = block_on(connect_to_server(cfg));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().chain(), (std::vector<std::string>{"Failed to connect to 127.0.0.1:1",
                                                              error_code(asio::error::connection_refused).message()}));
  // The Info level shows just the connecting line; no later step logged anything.
  EXPECT_EQ(cap.messages(log::Level::Info, kTarget),
            std::vector<std::string>{"Connecting to server at 127.0.0.1:1 (bypass: true)"});
}

TEST_F(Connect, TheSocketHasNoDelayAndTheKeepaliveOptions) {
  TestServer server(server_args());
  log::Capture cap;
  // What getsockopt and fcntl read back from the connected socket.
  struct Options {
    // -1 marks an option that was never read.
    int nodelay = -1, keepalive = -1, idle = -1, interval = -1, probes = -1, user_timeout = -1, fd_flags = -1;
  };
  const net::Endpoint endpoint = net::parse_endpoint(server.endpoint()).value();
  auto connect_and_read = [&]() -> asio::awaitable<Result<Options>> {
    // connect_tcp is called directly, so only the TCP step runs, without a handshake.
    auto socket = co_await connect_tcp(endpoint, system_resolver());
    if (!socket) co_return std::unexpected(socket.error());
    co_return Options{
        int_option(*socket, IPPROTO_TCP, TCP_NODELAY),  int_option(*socket, SOL_SOCKET, SO_KEEPALIVE),
        int_option(*socket, IPPROTO_TCP, TCP_KEEPIDLE), int_option(*socket, IPPROTO_TCP, TCP_KEEPINTVL),
        int_option(*socket, IPPROTO_TCP, TCP_KEEPCNT),  int_option(*socket, IPPROTO_TCP, TCP_USER_TIMEOUT),
        ::fcntl(socket->native_handle(), F_GETFD)};
  };
  auto options = block_on(connect_and_read());
  ASSERT_TRUE(options) << options.error().full();
  EXPECT_EQ(options->nodelay, 1);
  EXPECT_EQ(options->keepalive, 1);
  EXPECT_EQ(options->idle, 10);
  EXPECT_EQ(options->interval, 3);
  EXPECT_EQ(options->probes, 3);
  // Unacknowledged data fails the connection within the keepalive budget.
  EXPECT_EQ(options->user_timeout, 19000);
  // FD_CLOEXEC must be the only descriptor flag set.
  EXPECT_EQ(options->fd_flags, FD_CLOEXEC);
  EXPECT_EQ(cap.messages(std::nullopt, kTarget),
            (std::vector<std::string>{"TCP keepalive enabled: idle=10s interval=3s probes=3", "✅ Connected via TCP"}));
}

TEST_F(Connect, KeepaliveOptionsASocketRefusesAreIgnored) {
  log::Capture cap;
  // The socket is never opened, so each option call fails. set_tcp_keepalive must still log its
  // line and return normally.
  TcpSocket not_open(rt_.context());  // every option fails on it
  set_tcp_keepalive(not_open);
  EXPECT_EQ(cap.messages(log::Level::Debug, kTarget),
            std::vector<std::string>{"TCP keepalive enabled: idle=10s interval=3s probes=3"});
}

TEST_F(Connect, HandshakeErrorsComeBackUnchanged) {
  std::vector<std::string> args = server_args();
  args[1] = "someone-else";  // --peer-id
  args.insert(args.end(), {"--reject-reason", "not on the list"});
  TestServer server(args);
  const auto cfg = config(server.endpoint());
  auto result = block_on(connect_to_server(cfg));
  ASSERT_FALSE(result);
  // A rejection arrives as a single message, not wrapped in "Failed to connect".
  EXPECT_EQ(result.error().chain(), std::vector<std::string>{"handshake_rejected:not on the list"});
  EXPECT_TRUE(is_rejection(result.error()));
}

// Abandoned at each of its waits, the call leaves nothing open behind it.
TEST_F(Connect, AbandonedAtAnyWaitItClosesTheSocketAndLeavesNothing) {
  // `full` serves the connecting row, where the connect waits on a full backlog. `silent` accepts
  // but never answers.
  test::SilentListener silent;
  test::SilentListener full(true);
  {  // the runtime's reactor comes with its first socket: let it exist before counting
    TcpSocket first(rt_.context());
    first.open(asio::ip::tcp::v4());
  }
  // Set by Guard's destructor, which runs only when the resolver coroutine's frame is destroyed.
  auto released = std::make_shared<std::atomic<bool>>(false);
  auto [asked_tx, asked_rx] = channel<Unit>(1);
  // The resolver signals that it was asked, then waits on a channel whose sender lives in its own
  // frame. The wait never ends until the task is aborted.
  const HostResolver never_answers = [released, asked_tx](
                                         std::string, std::uint16_t) mutable -> asio::awaitable<Result<Candidates>> {
    struct Guard {
      std::shared_ptr<std::atomic<bool>> flag;
      ~Guard() { *flag = true; }
    } guard{released};
    (void)asked_tx.try_send(Unit{});
    auto [tx, rx] = channel<Unit>(1);
    co_await rx.receive();
    co_return Candidates{};
  };
  // How the test knows the attempt has reached the wait it abandons.
  enum class Reached { ResolverAsked, ConnectPending, ClientSpoke };
  struct Row {
    std::string name;
    SessionConfig cfg;
    Reached reached;
  };
  auto tls = config(silent.endpoint());
  tls.tls = true;
  const std::vector<Row> rows = {
      {"resolving", config("vpn.test:443"), Reached::ResolverAsked},
      {"connecting", config(full.endpoint()), Reached::ConnectPending},
      {"in the TLS handshake", tls, Reached::ClientSpoke},
      {"in the handshake", config(silent.endpoint()), Reached::ClientSpoke},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Descriptors are counted before each row, so a socket the abandoned attempt left open shows
    // as one extra.
    const std::size_t fds_before = vantrel::testing::open_fds().size();
    // The task is spawned rather than blocked on, so the test can abort it mid-wait.
    auto task = spawn(rt_.strand(), connect_to_server(row.cfg, never_answers));
    std::optional<test::SilentListener::Accepted> peer;
    switch (row.reached) {
      case Reached::ResolverAsked: ASSERT_TRUE(testing::receive_within(asked_rx)); break;
      case Reached::ConnectPending:
        // A connect into a full backlog announces nothing: it only must not end.
        ASSERT_FALSE(testing::ends_within(task, 200ms));
        break;
      case Reached::ClientSpoke:
        peer.emplace(silent.accept(5s));
        ASSERT_TRUE(*peer);
        ASSERT_GT(peer->read_at_least(1, 5s), 0u);  // the client has spoken and waits for an answer
        break;
    }
    // If the task had already finished, aborting it would test nothing.
    ASSERT_FALSE(task.ready());
    task.abort();
    // An aborted task joins without a value.
    EXPECT_FALSE(block_on(task.join()).has_value());
    if (peer) {
      EXPECT_TRUE(peer->ends_within(5s));  // the socket was closed
    }
    // The accepted peer socket is closed before counting, so only the client's descriptors are
    // compared.
    peer.reset();
    EXPECT_EQ(vantrel::testing::open_fds().size(), fds_before);
  }
  // Aborting the resolving row must also have destroyed the resolver's waiting frame.
  EXPECT_TRUE(*released);  // the resolver's wait was let go too
}

}  // namespace
}  // namespace vantrel::client
