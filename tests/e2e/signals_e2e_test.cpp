// The built vantrel-cli binary started the way programs are started outside
// a terminal: under nohup or in a script's background job, with a stop
// signal ignored from the start, and with its standard streams closed.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/client_binary.hpp"
#include "tests/support/private_mounts.hpp"

namespace vantrel::testing {
namespace {

bool tunnel_carries_ping() { return sh("ping -n -q -c 3 -i 0.2 -W 2 10.8.0.1").status == 0; }

// A signal ignored at the start is not meant for the client: it stays
// ignored and the tunnel stays up. The other stop signals clean up as ever.
TEST_F(ClientBinary, AStopSignalIgnoredAtStartStaysIgnored) {
  struct Case {
    const char* name;
    int ignored;
    int stop;
    const char* received;  // how the log names `stop`
  };
  const Case cases[] = {
      {"under nohup, a closed terminal", SIGHUP, SIGINT, "Ctrl+C"},
      {"in a script's background job, the script's Ctrl+C", SIGINT, SIGTERM, "SIGTERM"},
  };
  server_ = net_.start_server(ServerSettings(kFullTunnel));
  const std::string before = Topology::route_table();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChildOptions options = net_.client_environment();
    options.ignored_signals = {c.ignored};
    auto& client = run_client({"--config", write_config(config_text(server_->endpoint()))}, std::move(options));
    ASSERT_TRUE(client.wait_for(connected_line(server_->endpoint(), "10.8.0.2"), kTimeout)) << diagnostics();
    // The handlers go in together: once `stop` has one, the ignored signal
    // would have one too.
    ASSERT_TRUE(client.wait_for_handler(c.stop, kTimeout)) << diagnostics();
    EXPECT_TRUE(ignores_signal(client.pid(), c.ignored));

    client.signal(c.ignored);
    EXPECT_TRUE(tunnel_carries_ping()) << diagnostics();
    EXPECT_EQ(client.lines_with(" received, shutting down...").size(), 0u) << diagnostics();
    EXPECT_EQ(Topology::vpn_routes().size(), 2u) << diagnostics();

    interrupt_and_expect_clean_exit(client, c.stop);
    EXPECT_EQ(client.lines_with(" INFO vantrel: " + std::string(c.received) + " received, shutting down...").size(), 1u)
        << diagnostics();
    EXPECT_EQ(client.lines_with("✅ VPN routes removed").size(), 1u) << diagnostics();
    EXPECT_TRUE(route_table_becomes(before)) << Topology::route_table() << "\nwas\n" << before;
    EXPECT_EQ(net_.links_with_dns_set(), Lines{});
  }
}

// A stop signal in start-up's first moments is not lost and does not end
// the process by its default action: the start-up ends before any session.
// The configuration file is a FIFO, so that start-up waits in its read until
// the signal has been sent. A start-up error still ends the run with status
// 1.
TEST_F(ClientBinary, AStopSignalDuringStartUpEndsTheRunBeforeAnySession) {
  struct Case {
    int sig;
    bool valid_config;
    int status;
  };
  const Case cases[] = {{SIGTERM, true, 0}, {SIGINT, true, 0}, {SIGHUP, true, 0}, {SIGTERM, false, 1}};
  server_ = net_.start_server(ServerSettings(kFullTunnel));
  const std::string before = Topology::route_table();
  const std::string fifo = dir_.file("client.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(sigabbrev_np(c.sig)) + (c.valid_config ? "" : ", a configuration that does not parse"));
    auto& client = run_client({"--config", fifo}, net_.client_environment());
    ASSERT_TRUE(client.wait_for_handler(c.sig, kTimeout)) << diagnostics();
    client.signal(c.sig);
    // Opens once the client opens the FIFO to read it.
    std::ofstream(fifo) << (c.valid_config ? config_text(server_->endpoint()) : "[client]\n");

    EXPECT_EQ(client.wait_exit(kTimeout), c.status) << diagnostics();
    if (c.valid_config) {
      EXPECT_EQ(client.err(), "");
      const std::string received = c.sig == SIGINT ? "Ctrl+C" : "SIG" + std::string(sigabbrev_np(c.sig));
      EXPECT_EQ(client.lines_with(" INFO vantrel: " + received + " received, shutting down...").size(), 1u)
          << diagnostics();
      EXPECT_EQ(client.lines_with("Attempting connection"), Lines{}) << diagnostics();
    } else {
      EXPECT_TRUE(client.err().starts_with("Error: Failed to parse config file")) << client.err();
    }
    EXPECT_TRUE(route_table_becomes(before)) << Topology::route_table() << "\nwas\n" << before;
    EXPECT_EQ(Topology::link_index("tun0"), 0u);
    EXPECT_EQ(net_.links_with_dns_set(), Lines{});
    EXPECT_FALSE(std::filesystem::exists(lock_file_.path()));
  }
}

// Ctrl+C while the server's name is looked up in advance, from a resolver
// that never answers: nothing is set up yet, so the run ends at once rather
// than once the resolver gives up.
TEST_F(ClientBinary, CtrlCDuringAnUnansweredPreResolutionEndsTheRunAtOnce) {
  // A name server on the server's side that takes each query and never
  // answers, saying when one came.
  ChildProcess silent({system_program("ip"), "netns", "exec", net_.server_netns().name(), system_program("python3"),
                       "-u", "-c",
                       "import socket\n"
                       "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                       "s.bind(('192.0.2.1', 53))\n"
                       "print('listening')\n"
                       "while True:\n"
                       "    s.recv(4096)\n"
                       "    print('query')\n"});
  ASSERT_TRUE(silent.wait_for("listening", kTimeout)) << silent.err();
  const std::string resolv = dir_.write("resolv.conf", "nameserver 192.0.2.1\noptions timeout:30 attempts:1\n");
  const std::string hosts = dir_.write("hosts", "127.0.0.1 localhost\n");
  PrivateMounts mounts;
  mounts.bind(resolv, "/etc/resolv.conf");
  mounts.bind(hosts, "/etc/hosts");
  ChildOptions options = net_.client_environment();
  options.mount_namespace = mounts.path();

  auto& client = run_client({"--config", write_config(config_text("vpn.unanswered.test:443"))}, std::move(options));
  ASSERT_TRUE(silent.wait_for("query", kTimeout)) << diagnostics();
  ASSERT_TRUE(client.wait_for_handler(SIGINT, kTimeout)) << diagnostics();
  const auto sent = std::chrono::steady_clock::now();
  client.signal(SIGINT);
  EXPECT_EQ(client.wait_exit(kTimeout), 0) << diagnostics();
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 2s) << diagnostics();
  EXPECT_EQ(client.err(), "");
  EXPECT_EQ(client.lines_with(" INFO vantrel: Ctrl+C received, shutting down...").size(), 1u) << diagnostics();
  EXPECT_EQ(client.lines_with("Attempting connection"), Lines{}) << diagnostics();
  EXPECT_FALSE(std::filesystem::exists(lock_file_.path()));
}

// Descriptors 1 and 2 closed at the start would otherwise be the runtime's
// first descriptors, and every log line would be written into them.
TEST_F(ClientBinary, ClosedStandardStreamsBecomeDevNull) {
  server_ = net_.start_server(ServerSettings(kFullTunnel));
  const std::string before = Topology::route_table();
  // The shell closes both streams and becomes the client, under its pid.
  client_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{system_program("sh"), "-c", "exec \"$0\" \"$@\" >&- 2>&-", VANTREL_CLI_PATH, "--config",
                               write_config(config_text(server_->endpoint()))},
      net_.client_environment());
  ChildProcess& client = *client_;
  // No log to wait on: the routes show the connection.
  ASSERT_TRUE(eventually([] { return Topology::vpn_routes().size() == 2u; }, kTimeout)) << diagnostics();
  EXPECT_TRUE(eventually(tunnel_carries_ping, kTimeout));
  for (const int fd : {1, 2}) {
    const std::string link = "/proc/" + std::to_string(client.pid()) + "/fd/" + std::to_string(fd);
    std::error_code ec;
    EXPECT_EQ(std::filesystem::read_symlink(link, ec).string(), "/dev/null") << link << ": " << ec.message();
  }

  interrupt_and_expect_clean_exit(client);
  EXPECT_TRUE(route_table_becomes(before)) << Topology::route_table() << "\nwas\n" << before;
  EXPECT_EQ(net_.links_with_dns_set(), Lines{});
}

}  // namespace
}  // namespace vantrel::testing
