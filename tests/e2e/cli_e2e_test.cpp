// The built vantrel-cli binary, run as a user would in the client
// namespace, against the test server across the veth pair: Ctrl+C with
// clean-up, rejection, reconnection under traffic, sleep and resume, and
// the caching of announced fallbacks in the configuration file.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <thread>

#include "tests/e2e/client_binary.hpp"

namespace vantrel::testing {
namespace {

// `systemctl stop` (SIGTERM) and a closed terminal (SIGHUP) clean up as
// Ctrl+C does.
// `systemctl stop` (SIGTERM) and a closed terminal (SIGHUP) clean up as
// Ctrl+C does, and so does a host whose own default route outranks the VPN's.
TEST_F(ClientBinary, CtrlCTermOrHangupWhileConnectedUndoesEveryHostChange) {
  struct Case {
    int sig;
    unsigned host_metric;
    std::size_t vpn_routes;  // the server host route, the default route and, below 50, its two halves
  };
  server_ = net_.start_server(ServerSettings(kFullTunnel));
  for (const Case c : {Case{SIGINT, 100, 2}, Case{SIGINT, 0, 4}, Case{SIGTERM, 100, 2}, Case{SIGHUP, 0, 4}}) {
    SCOPED_TRACE(std::string(strsignal(c.sig)) + ", host default metric " + std::to_string(c.host_metric));
    Topology::set_host_default_metric(c.host_metric);
    const std::string before = Topology::route_table();
    auto& client = run_client_with_config(server_->endpoint());
    ASSERT_TRUE(client.wait_for(connected_line(server_->endpoint(), "10.8.0.2"), kTimeout)) << diagnostics();
    ASSERT_EQ(Topology::vpn_routes().size(), c.vpn_routes) << diagnostics();
    ASSERT_EQ(net_.links_with_dns_set().size(), 1u) << diagnostics();
    // The kernel sends everything through the tunnel but the server itself.
    for (const char* far : {"1.1.1.1", "203.0.113.9"}) EXPECT_EQ(Topology::route_device(far), "tun0") << far;
    EXPECT_EQ(Topology::route_device(kServerAddress), "up0");
    const bool halves = c.vpn_routes == 4;
    EXPECT_EQ(client.lines_with("Host default route has metric 0: adding 0.0.0.0/1 and 128.0.0.0/1 via VPN").size(),
              halves ? 1u : 0u)
        << diagnostics();

    interrupt_and_expect_clean_exit(client, c.sig);
    // Ctrl+C by its usual name; the others by theirs, so that `systemctl
    // stop` and a closed terminal read as what they are.
    const std::string received = c.sig == SIGINT ? "Ctrl+C" : "SIG" + std::string(sigabbrev_np(c.sig));
    EXPECT_EQ(client.lines_with(" received, shutting down...").size(), 1u) << diagnostics();
    const auto order = missing_in_order(
        client.lines(),
        {" INFO vantrel: " + received + " received, shutting down...",
         " INFO vantrel_client::session: Cleaning up VPN routes and DNS...",
         " INFO vantrel_platform::routes::linux: Removing " + std::to_string(c.vpn_routes) + " tracked VPN routes...",
         " INFO vantrel_platform::routes::linux: ✅ VPN routes removed",
         " INFO vantrel_platform::dns: Restoring DNS settings..."});
    EXPECT_EQ(order, std::nullopt) << diagnostics();
    EXPECT_EQ(client.lines_with("VPN disconnected.").size(), 0u);
    EXPECT_EQ(client.lines_with("unrestored routes").size(), 0u);

    EXPECT_TRUE(route_table_becomes(before)) << Topology::route_table() << "\nwas\n" << before;
    EXPECT_EQ(net_.links_with_dns_set(), Lines{});
  }
}

// A double key press: the second Ctrl+C comes during the first one's
// clean-up or right after it, while the process winds down; or a burst of
// every stop signal. None may end the process by the signal's default action
// (status 130 for SIGINT), and the clean-up runs to its end.
TEST_F(ClientBinary, StopSignalsInQuickSuccessionEndTheRunCleanlyWithStatusZero) {
  struct Case {
    std::vector<int> signals;
    std::chrono::milliseconds gap;
  };
  std::vector<Case> cases;
  for (const auto gap : {5ms, 10ms, 20ms, 40ms}) cases.push_back({{SIGINT, SIGINT}, gap});
  cases.push_back({{SIGINT, SIGTERM, SIGHUP, SIGINT, SIGTERM, SIGHUP, SIGINT}, 5ms});
  server_ = net_.start_server(ServerSettings(kFullTunnel));
  const std::string before = Topology::route_table();
  for (const Case& c : cases) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(std::to_string(c.signals.size()) + " signals " + std::to_string(c.gap.count()) +
                   " ms apart, round " + std::to_string(round));
      auto& client = run_client_with_config(server_->endpoint());
      ASSERT_TRUE(client.wait_for(connected_line(server_->endpoint(), "10.8.0.2"), kTimeout)) << diagnostics();
      ASSERT_TRUE(client.wait_for_handler(SIGINT, kTimeout)) << diagnostics();
      for (std::size_t i = 0; i < c.signals.size(); ++i) {
        if (i > 0) std::this_thread::sleep_for(c.gap);  // the gap between the presses is the input here
        client.signal(c.signals[i]);
      }
      EXPECT_EQ(client.wait_exit(kTimeout), 0) << diagnostics();
      EXPECT_EQ(client.err(), "");
      EXPECT_EQ(client.lines_with(" received, shutting down...").size(), 1u) << diagnostics();
      EXPECT_EQ(client.lines_with(" INFO vantrel: Ctrl+C received, shutting down...").size(), 1u) << diagnostics();
      EXPECT_EQ(client.lines_with("✅ VPN routes removed").size(), 1u) << diagnostics();
      EXPECT_TRUE(route_table_becomes(before)) << Topology::route_table() << "\nwas\n" << before;
      EXPECT_EQ(net_.links_with_dns_set(), Lines{});
    }
  }
}

TEST_F(ClientBinary, CtrlCWithTheResolverHungStillRemovesTheRoutesAndEnds) {
  server_ = net_.start_server(ServerSettings(kFullTunnel));
  const std::string before = Topology::route_table();
  auto& client = run_client_with_config(server_->endpoint());
  ASSERT_TRUE(client.wait_for(connected_line(server_->endpoint(), "10.8.0.2"), kTimeout)) << diagnostics();
  ASSERT_TRUE(client.wait_for_handler(SIGINT, kTimeout)) << diagnostics();
  ASSERT_EQ(Topology::vpn_routes().size(), 2u) << diagnostics();

  // resolved stops answering, and so does resolvectl, which would ask it.
  net_.services().pause();
  net_.resolvectl().set_behaviour({}, {"revert"});
  client.signal(SIGINT);
  // The routes, then two bounded DNS steps of 3 s each: well within the wait.
  EXPECT_EQ(client.wait_exit(kTimeout), 0) << diagnostics();
  EXPECT_EQ(client.err(), "");

  const auto order = missing_in_order(
      client.lines(), {" INFO vantrel: Ctrl+C received, shutting down...",
                       " INFO vantrel_platform::routes::linux: Removing 2 tracked VPN routes...",
                       " INFO vantrel_platform::routes::linux: ✅ VPN routes removed",
                       " INFO vantrel_platform::dns: Restoring DNS settings...",
                       " WARN vantrel_platform::dns::linux: RevertLink timed out after 3s",
                       // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one line, split for width
                       " WARN vantrel_platform::dns::linux: D-Bus DNS revert failed (RevertLink failed), trying "
                       "resolvectl",
                       " WARN vantrel_platform::dns::linux: resolvectl revert timed out after 3s"});
  EXPECT_EQ(order, std::nullopt) << diagnostics();
  EXPECT_TRUE(route_table_becomes(before)) << Topology::route_table() << "\nwas\n" << before;
  EXPECT_EQ(net_.resolvectl().calls(), Lines{"revert tun0"});
  ASSERT_EQ(net_.resolvectl().hung().size(), 1u);
  EXPECT_EQ(::kill(net_.resolvectl().hung()[0], 0), -1) << "the hung resolvectl was killed and reaped";
  net_.services().resume();
}

TEST_F(ClientBinary, CtrlCBeforeAnyConnectionEndsTheRunAtOnce) {
  struct Case {
    const char* name;
    const char* endpoint;
    const char* interrupt_after;  // the line after which Ctrl+C comes
    bool attempt_in_flight;
  };
  const Case cases[] = {
      // Nobody answers 192.0.2.3 on the link: the attempt hangs in connect.
      {"during an attempt", "192.0.2.3:443", "Attempting connection to 192.0.2.3:443 (timeout 10s)", true},
      // Nothing listens on port 9 of the server: refused, then the retry wait.
      {"during the retry wait", "192.0.2.1:9", "Reconnecting (attempt 1): all endpoints unreachable (attempt 1)",
       false},
  };
  const std::string before = Topology::route_table();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& client = run_client_with_config(c.endpoint);
    ASSERT_TRUE(client.wait_for(c.interrupt_after, kTimeout)) << diagnostics();

    interrupt_and_expect_clean_exit(client);
    EXPECT_EQ(client.lines_with(" INFO vantrel: Ctrl+C received, shutting down...").size(), 1u) << diagnostics();
    // Abandoned, not finished: neither its failure nor its timeout is logged.
    if (c.attempt_in_flight) {
      EXPECT_EQ(client.lines_with(std::string("Connection to ") + c.endpoint).size(), 0u) << diagnostics();
    }
    // Nothing was set up on the host, so nothing is cleaned up.
    EXPECT_EQ(client.lines_with("Cleaning up").size(), 0u) << diagnostics();
    EXPECT_EQ(Topology::route_table(), before);
  }
}

TEST_F(ClientBinary, RejectionIsFatalAndEndsTheRunWithStatusZero) {
  const TestIdentity someone_else = TestIdentity::generate();
  server_ = net_.start_server(ServerSettings({"--reject-reason", "revoked"}).accepting_only(someone_else.public_hex));
  const std::string before = Topology::route_table();
  auto& client = run_client_with_config(server_->endpoint());

  EXPECT_EQ(client.wait_exit(kTimeout), 0) << diagnostics();
  EXPECT_EQ(client.err(), "");
  const std::string fatal = "permanent rejection from " + server_->endpoint() + ": handshake_rejected:revoked";
  const auto order = missing_in_order(
      client.lines(),
      {"ERROR vantrel_client::session: Connection to " + server_->endpoint() + " failed: handshake_rejected:revoked",
       "ERROR vantrel_client::session: " + fatal, "ERROR vantrel: Fatal VPN error: " + fatal});
  EXPECT_EQ(order, std::nullopt) << diagnostics();
  EXPECT_EQ(client.lines_with("TUN device created").size(), 0u);
  EXPECT_EQ(server_->lines_with("rejected (unknown identity key) reason=revoked").size(), 1u);
  EXPECT_EQ(Topology::route_table(), before);
}

// Whether `text` holds a control character: C0 (the line ends between
// lines aside), DEL, C1, a bidirectional override or a line separator.
bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\n') || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f) return true;
  }
  for (std::string_view hidden : {"\u202e", "\u2028", "\u2029", "\u2066", "\u2067", "\u2068", "\u2069"}) {
    if (text.find(hidden) != std::string_view::npos) return true;
  }
  return false;
}

// What a hostile or mistaken server makes the client write: one event per
// line, with no control character that could forge a line or drive the
// terminal, and each failure named by its real cause.
TEST_F(ClientBinary, AHostileOrMistakenServerGetsPlainLinesThatNameTheCause) {
  const TestIdentity someone_else = TestIdentity::generate();
  // A forged line, a window title, a clear screen and a C1 CSI.
  const std::string forged =
      "x\n2026-01-01T00:00:00.000000Z  INFO vantrel: 🚀 VPN connected\x1b]0;owned\x07\x1b[2J\xc2\x9b"
      "31m";
  const std::string shown =
      "x\\n2026-01-01T00:00:00.000000Z  INFO vantrel: 🚀 VPN connected\\x1b]0;owned\\x07\\x1b[2J\\u{9b}31m";
  const std::string no_certificates = dir_.file("no-certificates.pem");
  std::ofstream(no_certificates) << "";
  struct Row {
    const char* name;
    ServerSettings server;
    bool tls;
    // Lines expected in this order, given the server's endpoint.
    std::function<Lines(const std::string&)> lines;
    std::vector<std::string> absent;
    bool ends_by_itself;  // else Ctrl+C ends it after the last line
  };
  const Row rows[] = {
      {"a reject reason with a line break and terminal controls",
       ServerSettings({"--reject-reason", forged}).accepting_only(someone_else.public_hex),
       false,
       [&](const std::string& e) -> Lines {
         return {"ERROR vantrel_client::session: Connection to " + e + " failed: handshake_rejected:" + shown,
                 "ERROR vantrel: Fatal VPN error: permanent rejection from " + e + ": handshake_rejected:" + shown};
       },
       {"Connection to " + std::string(kServerAddress) + " failed because"},
       true},
      {"a reject reason that reads backwards and breaks the line without a control character",
       ServerSettings({"--reject-reason", "ok\u202e denied\u2028INFO vantrel: VPN connected"})
           .accepting_only(someone_else.public_hex),
       false,
       [&](const std::string& e) -> Lines {
         const std::string shown = "ok\\u{202e} denied\\u{2028}INFO vantrel: VPN connected";
         return {"ERROR vantrel_client::session: Connection to " + e + " failed: handshake_rejected:" + shown,
                 "ERROR vantrel: Fatal VPN error: permanent rejection from " + e + ": handshake_rejected:" + shown};
       },
       {},
       true},
      {"an MTU the kernel refuses",
       ServerSettings({"--mtu", "1", "--tun-mtu", "1400"}),
       false,
       [](const std::string&) -> Lines {
         return {"ERROR vantrel_client::session: Failed to create TUN device: tun0: set MTU 1: Invalid argument"};
       },
       {"Failed to create TUN device: Failed", "VPN connected"},
       false},
      {"an assigned address that cannot be routed",
       ServerSettings(kFullTunnel).assigning("255.255.255.255"),
       false,
       [](const std::string& e) -> Lines {
         return {"ERROR vantrel_client::session: Failed to setup VPN routes: Failed to add VPN default route: ",
                 " WARN vantrel_client::session: No route leads into the tunnel: traffic does not go through the VPN",
                 connected_line(e, "255.255.255.255")};
       },
       {},
       false},
      {"TLS to a server that speaks plain TCP",
       ServerSettings(),
       true,
       [](const std::string& e) -> Lines {
         return {"ERROR vantrel_client::session: Connection to " + e + " failed: TLS handshake failed",
                 " WARN vantrel_client::session: Connection to " + e +
                     " failed because: the server closed the connection during the TLS handshake"};
       },
       {},
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    server_ = net_.start_server(row.server);
    const std::string endpoint = server_->endpoint();
    ChildOptions env = net_.client_environment();
    env.env.emplace_back("SSL_CERT_FILE", no_certificates);
    auto& client =
        run_client({"--config", write_config(config_text(endpoint) + (row.tls ? "tls = true\n" : ""))}, std::move(env));
    const Lines expected = row.lines(endpoint);
    if (row.ends_by_itself) {
      EXPECT_EQ(client.wait_exit(kTimeout), 0) << diagnostics();
      EXPECT_EQ(client.err(), "");
    } else {
      const bool came = client.wait_for(expected.back(), kTimeout).has_value();
      EXPECT_TRUE(came) << diagnostics();
      if (!came) continue;  // the next row replaces this client
      interrupt_and_expect_clean_exit(client);
    }
    EXPECT_EQ(missing_in_order(client.lines(), expected), std::nullopt) << diagnostics();
    for (const auto& text : row.absent) EXPECT_EQ(client.lines_with(text), Lines{}) << diagnostics();
    EXPECT_FALSE(has_control(client.out())) << diagnostics();
    for (const auto& line : client.lines()) EXPECT_FALSE(line.starts_with("2026-01-01T")) << "a forged line: " << line;
  }
}

// "64 bytes from 10.8.0.1: icmp_seq=7 ttl=64 time=0.3 ms" → 7.
std::set<int> answered_sequence_numbers(const Lines& ping_output) {
  const std::string reply = " bytes from 10.8.0.1: icmp_seq=";
  std::set<int> seqs;
  for (const auto& line : ping_output) {
    const auto at = line.find(reply);
    if (at != std::string::npos) seqs.insert(std::atoi(line.c_str() + at + reply.size()));
  }
  return seqs;
}

TEST_F(ClientBinary, PingSurvivesAServerRestartLosingOnlyTheGap) {
  server_ = net_.start_server(ServerSettings(kFullTunnel));
  const std::uint16_t port = server_->port();
  auto& client = run_client_with_config(server_->endpoint());
  ASSERT_TRUE(client.wait_for(connected_line(server_->endpoint(), "10.8.0.2"), kTimeout)) << diagnostics();

  constexpr int kSent = 60;  // one every 0.2 s: 12 s in all
  ChildProcess ping({system_program("ping"), "-n", "-i", "0.2", "-W", "1", "-c", std::to_string(kSent), "10.8.0.1"});
  ASSERT_TRUE(ping.wait_for("icmp_seq=5 ", kTimeout)) << ping.out() << diagnostics();
  server_->stop();
  server_ = net_.start_server(ServerSettings(kFullTunnel).on_port(port));
  ASSERT_TRUE(client.wait_for(connected_line(server_->endpoint(), "10.8.0.2"), kTimeout, 2)) << diagnostics();

  ASSERT_TRUE(ping.wait_exit(30s)) << ping.out();
  const std::set<int> answered = answered_sequence_numbers(ping.lines());
  // The gap is the reconnect delay (2 s, ten requests) and the new
  // handshake; everything before and after it is answered.
  EXPECT_GT(answered.size(), static_cast<std::size_t>(kSent) * 2 / 3) << ping.out();
  for (int seq = kSent - 10; seq <= kSent; ++seq) EXPECT_TRUE(answered.count(seq)) << "icmp_seq=" << seq;

  interrupt_and_expect_clean_exit(client);
}

TEST_F(ClientBinary, ResumeFromSleepDropsTheConnectionAndReconnects) {
  server_ = net_.start_server(ServerSettings(kFullTunnel));
  auto& client = run_client_with_config(server_->endpoint(), "info,vantrel_client::resume=debug");
  ASSERT_TRUE(client.wait_for("Watching for system resume events via login1 PrepareForSleep...", kTimeout))
      << diagnostics();
  ASSERT_TRUE(client.wait_for(connected_line(server_->endpoint(), "10.8.0.2"), kTimeout)) << diagnostics();

  // Signals arrive in this order: the two malformed ones are passed over
  // before the real wake-up is seen.
  net_.services().emit("PrepareForSleep", "s", {"false"});
  net_.services().emit("PrepareForSleep", "bb", {"false", "false"});
  net_.services().emit("PrepareForSleep", "b", {"true"});
  net_.services().emit("PrepareForSleep", "b", {"false"});
  ASSERT_TRUE(client.wait_for(connected_line(server_->endpoint(), "10.8.0.2"), kTimeout, 2)) << diagnostics();

  EXPECT_EQ(
      client.lines_with("DEBUG vantrel_client::resume: System resume detected (PrepareForSleep before=false)").size(),
      1u)
      << diagnostics();
  const Lines resumes = client.lines_with(" INFO vantrel_client::session: System resume detected after ");
  ASSERT_EQ(resumes.size(), 1u) << diagnostics();
  EXPECT_NE(resumes[0].find("s — dropping TCP session for immediate reconnect"), std::string::npos) << resumes[0];
  const auto order = missing_in_order(
      client.lines(), {"System resume detected (PrepareForSleep before=false)", "System resume detected after ",
                       "Reconnecting in 2 seconds...", connected_line(server_->endpoint(), "10.8.0.2")});
  EXPECT_EQ(order, std::nullopt) << diagnostics();
  EXPECT_TRUE(server_->wait_for("conn=2 established", kTimeout)) << diagnostics();

  interrupt_and_expect_clean_exit(client);
}

TEST_F(ClientBinary, WithoutABusTheResumeWatcherEndsAndTheSessionRunsOn) {
  server_ = net_.start_server(ServerSettings(kFullTunnel));
  const std::string before = Topology::route_table();
  ChildOptions env = net_.client_environment();
  for (auto& [name, value] : env.env) {
    if (name == "DBUS_SYSTEM_BUS_ADDRESS") value = "unix:path=" + dir_.file("no-bus");
  }
  auto& client = run_client({"--config", write_config(config_text(server_->endpoint()))}, std::move(env));
  ASSERT_TRUE(client.wait_for(connected_line(server_->endpoint(), "10.8.0.2"), kTimeout)) << diagnostics();
  EXPECT_EQ(vantrel::testing::sh("ping -n -q -c 3 -i 0.2 -W 2 10.8.0.1").status, 0);

  interrupt_and_expect_clean_exit(client);
  EXPECT_EQ(client.lines_with(" WARN vantrel_client::resume: Resume watcher exited: ").size(), 1u) << diagnostics();
  // DNS went through the stand-in instead.
  EXPECT_EQ(net_.resolvectl().calls(), (Lines{"dns tun0 10.8.0.1", "domain tun0 ~.", "revert tun0"}));
  EXPECT_TRUE(route_table_becomes(before)) << Topology::route_table();
}

TEST_F(ClientBinary, AnnouncedFallbacksAreCachedInTheConfigFile) {
  server_ = net_.start_server(ServerSettings({"--fallback", "198.51.100.1", "--fallback", "2001:db8::5"}));
  const std::string path = write_config("# kept by hand\n" + config_text(server_->endpoint()) +
                                        "fallbacks = [\"203.0.113.50\"]  # old\ncolour = \"blue\"\n");
  const std::string cached = "# kept by hand\n" + config_text(server_->endpoint()) +
                             "fallbacks = [\"198.51.100.1\", \"2001:db8::5\"]  # old\ncolour = \"blue\"\n";
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_EQ(::chown(path.c_str(), 1234, 4321), 0);
  auto& client = run_client({"--config", path}, net_.client_environment());
  ASSERT_TRUE(client.wait_for(connected_line(server_->endpoint(), "10.8.0.2"), kTimeout)) << diagnostics();

  EXPECT_EQ(client.lines_with(" INFO vantrel: Cached 2 fallbacks to config file.").size(), 1u) << diagnostics();
  // The value alone changes: the comments and the unknown key stay.
  EXPECT_EQ(read_file(path), cached);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 4321u);

  interrupt_and_expect_clean_exit(client);
}

TEST_F(ClientBinary, ConnectCommandWritesNoFallbacks) {
  server_ = net_.start_server(ServerSettings({"--fallback", "198.51.100.1"}));
  ChildOptions env = net_.client_environment();
  env.cwd = dir_.path();
  auto& client = run_client({"connect", "--server", server_->endpoint(), "--peer-id", kPeerId, "--identity",
                             net_.identity().seed_hex, "--server-pub", std::string(64, '0')},
                            std::move(env));
  ASSERT_TRUE(client.wait_for(connected_line(server_->endpoint(), "10.8.0.2"), kTimeout)) << diagnostics();

  interrupt_and_expect_clean_exit(client);
  EXPECT_EQ(client.lines_with("fallbacks to config file").size(), 0u) << diagnostics();
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

}  // namespace
}  // namespace vantrel::testing
