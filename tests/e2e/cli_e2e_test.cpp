// The built vantrel-cli binary, run as a user would in the client
// namespace, against the test server across the veth pair: Ctrl+C with
// clean-up, rejection, reconnection under traffic, sleep and resume, and
// the rewriting of the configuration file with announced fallbacks.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>

#include "cli/src/main/config.hpp"
#include "tests/e2e/client_binary.hpp"

namespace vantrel::testing {
namespace {

// `systemctl stop` (SIGTERM) and a closed terminal (SIGHUP) clean up as
// Ctrl+C does.
TEST_F(ClientBinary, CtrlCTermOrHangupWhileConnectedUndoesEveryHostChange) {
  server_ = net_.start_server(ServerSettings(kFullTunnel));
  const std::string before = Topology::route_table();
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    auto& client = run_client_with_config(server_->endpoint());
    ASSERT_TRUE(client.wait_for(connected_line(server_->endpoint(), "10.8.0.2"), kTimeout)) << diagnostics();
    ASSERT_EQ(Topology::vpn_routes().size(), 2u) << diagnostics();
    ASSERT_EQ(net_.links_with_dns_set().size(), 1u) << diagnostics();

    interrupt_and_expect_clean_exit(client, sig);
    const auto order = missing_in_order(
        client.lines(), {" INFO vantrel: Ctrl+C received, shutting down...",
                         " INFO vantrel_client::session: Cleaning up VPN routes and DNS...",
                         " INFO vantrel_platform::dns: Restoring DNS settings...",
                         " INFO vantrel_platform::routes::linux: Removing 2 tracked VPN routes...",
                         " INFO vantrel_platform::routes::linux: ✅ VPN routes removed"});
    EXPECT_EQ(order, std::nullopt) << diagnostics();
    EXPECT_EQ(client.lines_with("VPN disconnected.").size(), 0u);
    EXPECT_EQ(client.lines_with("unrestored routes").size(), 0u);

    EXPECT_TRUE(route_table_becomes(before)) << Topology::route_table() << "\nwas\n" << before;
    EXPECT_EQ(net_.links_with_dns_set(), Lines{});
  }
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
      client.lines(), {"ERROR vantrel_client::session: Connection to " + server_->endpoint() +
                           " failed: handshake_rejected:revoked",
                       "ERROR vantrel_client::session: " + fatal, "ERROR vantrel: Fatal VPN error: " + fatal});
  EXPECT_EQ(order, std::nullopt) << diagnostics();
  EXPECT_EQ(client.lines_with("TUN device created").size(), 0u);
  EXPECT_EQ(server_->process().lines_with("rejected (unknown identity key) reason=revoked").size(), 1u);
  EXPECT_EQ(Topology::route_table(), before);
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
  server_->process().stop();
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

  EXPECT_EQ(client.lines_with("DEBUG vantrel_client::resume: System resume detected (PrepareForSleep before=false)")
                .size(),
            1u)
      << diagnostics();
  const Lines resumes = client.lines_with(" INFO vantrel_client::session: System resume detected after ");
  ASSERT_EQ(resumes.size(), 1u) << diagnostics();
  EXPECT_NE(resumes[0].find("s — dropping TCP session for immediate reconnect"), std::string::npos) << resumes[0];
  const auto order = missing_in_order(
      client.lines(), {"System resume detected (PrepareForSleep before=false)", "System resume detected after ",
                       "Reconnecting in 2 seconds...", connected_line(server_->endpoint(), "10.8.0.2")});
  EXPECT_EQ(order, std::nullopt) << diagnostics();
  EXPECT_TRUE(server_->process().wait_for("conn=2 established", kTimeout)) << diagnostics();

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
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_EQ(::chown(path.c_str(), 1234, 4321), 0);
  auto& client = run_client({"--config", path}, net_.client_environment());
  ASSERT_TRUE(client.wait_for(connected_line(server_->endpoint(), "10.8.0.2"), kTimeout)) << diagnostics();

  EXPECT_EQ(client.lines_with(" INFO vantrel: Cached 2 fallbacks to config file.").size(), 1u) << diagnostics();
  const std::string text = read_file(path);
  auto config = cli::parse_config(text);
  ASSERT_TRUE(config) << config.error().full() << "\n" << text;
  cli::Config expected;
  expected.client = {kPeerId, net_.identity().seed_hex, std::string(64, '0'), server_->endpoint(),
                     {"198.51.100.1", "2001:db8::5"}, false};
  EXPECT_EQ(*config, expected) << text;
  EXPECT_EQ(text.find('#'), std::string::npos) << text;
  EXPECT_EQ(text.find("colour"), std::string::npos) << text;
  EXPECT_NE(text.find("[stealth]"), std::string::npos) << text;
  EXPECT_NE(text.find("tls"), std::string::npos) << text;
  struct stat st {};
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
