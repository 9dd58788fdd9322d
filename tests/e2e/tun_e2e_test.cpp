// The built binary and the TUN interface: an interface another program
// keeps is left alone, Ctrl+C is as quick while no TUN interface can be made
// as in any other state with nothing to clean up, and a process without the
// right to manage interfaces stops at start-up, before any connection.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/client_binary.hpp"

namespace vantrel::testing {
namespace {

using Clock = std::chrono::steady_clock;

// An idle persistent tun0 of another program, down, with MTU 1234, made
// before the run and removed at the end of the test.
class OtherProgramsTun0 {
 public:
  OtherProgramsTun0() { sh_ok("ip tuntap add tun0 mode tun && ip link set tun0 mtu 1234"); }
  ~OtherProgramsTun0() { (void)sh("ip link del tun0"); }
  OtherProgramsTun0(const OtherProgramsTun0&) = delete;
  OtherProgramsTun0& operator=(const OtherProgramsTun0&) = delete;

  // Its flags, MTU, state and addresses as the kernel has them now.
  static std::string state() { return sh_ok("ip -j addr show dev tun0"); }
};

TEST_F(ClientBinary, AnIdlePersistentTun0OfAnotherProgramIsLeftAlone) {
  const OtherProgramsTun0 tun0;
  const std::string untouched = OtherProgramsTun0::state();
  ASSERT_NE(untouched.find("\"mtu\":1234"), std::string::npos) << untouched;
  ASSERT_EQ(untouched.find("\"UP\""), std::string::npos) << untouched;
  ASSERT_EQ(Topology::ipv4_addresses("tun0"), Lines{});
  server_ = net_.start_server(ServerSettings(kFullTunnel));
  const std::string before = Topology::route_table();
  auto& client = run_client_with_config(server_->endpoint());
  ASSERT_TRUE(client.wait_for(connected_line(server_->endpoint(), "10.8.0.2"), kTimeout)) << diagnostics();

  EXPECT_EQ(client.lines_with(" INFO vantrel_platform::tun: Created TUN interface: tun1").size(), 1u) << diagnostics();
  EXPECT_EQ(client.lines_with("Created TUN interface: tun0"), Lines{}) << diagnostics();
  EXPECT_EQ(Topology::ipv4_addresses("tun1"), Lines{"10.8.0.2/24"});
  EXPECT_EQ(Topology::route_device("203.0.113.9"), "tun1");
  const auto ping = sh("ping -n -q -c 1 -W 2 10.8.0.1");
  EXPECT_EQ(ping.status, 0) << ping.out << ping.err << diagnostics();
  EXPECT_EQ(OtherProgramsTun0::state(), untouched);

  interrupt_and_expect_clean_exit(client);
  EXPECT_EQ(OtherProgramsTun0::state(), untouched);
  EXPECT_TRUE(route_table_becomes(before)) << Topology::route_table() << "\nwas\n" << before;
  EXPECT_EQ(Topology::link_index("tun1"), 0u) << "the client's interface went with it";
}

// `launcher`, a command that ends by running the rest of its arguments,
// then the binary with `args`.
std::vector<std::string> through(std::vector<std::string> launcher, const std::vector<std::string>& args) {
  launcher.emplace_back(VANTREL_CLI_PATH);
  launcher.insert(launcher.end(), args.begin(), args.end());
  return launcher;
}

// What does not answer the client in a case below.
enum class Silent { Nobody, Server, Resolver };

// With nothing set up on the host there is nothing to wait for: Ctrl+C ends
// the run within a second, with status 0, whatever the session was doing.
TEST_F(ClientBinary, CtrlCWithNothingSetUpEndsTheRunWithinASecond) {
  const std::vector<std::string> refused_mtu = {"--mtu", "0", "--tun-mtu", "1400"};
  struct Case {
    const char* name;
    std::vector<std::string> server_args;
    std::string endpoint;  // the server's when empty
    Silent silent;
    bool tun0_in_use;  // an idle persistent tun0 from before the run
    std::string interrupt_after;
    std::string tun_error;  // the TUN failure logged before Ctrl+C; empty: none
  };
  const Case cases[] = {
      {"in a connect nobody answers",
       {},
       "192.0.2.3:443",
       Silent::Nobody,
       false,
       "Attempting connection to 192.0.2.3:443 (timeout 10s)",
       ""},
      // The exit must not wait for the lookup to give up.
      {"in a name lookup the resolver never answers",
       {},
       "vpn.example.test:443",
       Silent::Resolver,
       false,
       "Connecting to server at vpn.example.test:443",
       ""},
      {"in a handshake the server never answers",
       {},
       "",
       Silent::Server,
       false,
       "DEBUG vantrel_client::connection: Sent ClientHello with Ed25519 Identity",
       ""},
      {"in the wait after a failed pass",
       {},
       "192.0.2.1:9",
       Silent::Nobody,
       false,
       "Reconnecting (attempt 1): all endpoints unreachable (attempt 1)",
       ""},
      {"in the TUN creation", refused_mtu, "", Silent::Nobody, true,
       "DEBUG vantrel_platform::tun: Failed to create tun0: create interface: Device or resource busy, trying next...",
       "ERROR vantrel_client::session: Failed to create TUN device: tun1: set MTU 0: Invalid argument"},
      {"in the pause after a failed TUN creation", refused_mtu, "", Silent::Nobody, false,
       "ERROR vantrel_client::session: Failed to create TUN device: tun0: set MTU 0: Invalid argument",
       "ERROR vantrel_client::session: Failed to create TUN device: tun0: set MTU 0: Invalid argument"},
  };
  // A resolver that never answers (the server namespace drops what is not its
  // own), seen only by a client started in a mount namespace of its own over
  // the host's file: a lookup waits 3 s.
  const std::string resolv_conf = dir_.file("resolv.conf");
  std::ofstream(resolv_conf) << "nameserver 198.51.100.53\noptions timeout:3 attempts:1\n";
  const std::vector<std::string> own_resolver = {system_program("unshare"),
                                                 "--mount",
                                                 "--propagation",
                                                 "private",
                                                 "--",
                                                 "/bin/sh",
                                                 "-c",
                                                 R"("$0" --bind "$1" /etc/resolv.conf && shift && exec "$@")",
                                                 system_program("mount"),
                                                 resolv_conf};
  const std::string before = Topology::route_table();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<OtherProgramsTun0> tun0;
    if (c.tun0_in_use) tun0.emplace();
    server_ = net_.start_server(ServerSettings(c.server_args));
    if (c.silent == Silent::Server) server_->signal(SIGSTOP);
    const std::string endpoint = c.endpoint.empty() ? server_->endpoint() : c.endpoint;
    const std::vector<std::string> launcher = c.silent == Silent::Resolver ? own_resolver : std::vector<std::string>{};
    client_ = std::make_unique<ChildProcess>(
        through(launcher, {"--config", write_config(config_text(endpoint))}),
        net_.client_environment("info,vantrel_client::connection=debug,vantrel_platform::tun=debug"));
    ChildProcess& client = *client_;
    ASSERT_TRUE(client.wait_for(c.interrupt_after, kTimeout)) << diagnostics();
    ASSERT_TRUE(client.wait_for_handler(SIGINT, kTimeout)) << diagnostics();

    const auto interrupted = Clock::now();
    client.signal(SIGINT);
    const auto status = client.wait_exit(kTimeout);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - interrupted);
    EXPECT_EQ(status, 0) << diagnostics();
    EXPECT_LT(took, 1s) << diagnostics();
    EXPECT_EQ(client.err(), "");
    EXPECT_EQ(client.lines_with(" INFO vantrel: Ctrl+C received, shutting down...").size(), 1u) << diagnostics();
    EXPECT_EQ(client.lines_with("Cleaning up"), Lines{}) << diagnostics();
    // One failure, and no name tried past the one in use.
    EXPECT_EQ(client.lines_with("Failed to create TUN device").size(), c.tun_error.empty() ? 0u : 1u) << diagnostics();
    if (!c.tun_error.empty()) {
      EXPECT_EQ(client.lines_with(c.tun_error).size(), 1u) << diagnostics();
    }
    EXPECT_EQ(client.lines_with(", trying next...").size(), c.tun0_in_use ? 1u : 0u) << diagnostics();
    EXPECT_EQ(Topology::route_table(), before);
    EXPECT_EQ(Topology::link_index("tun1"), 0u);
    if (c.silent == Silent::Server) server_->signal(SIGCONT);
  }
}

// Without CAP_NET_ADMIN every connection would fail at the TUN interface,
// retried forever: the run ends at start-up instead, before any connection.
TEST_F(ClientBinary, WithoutTheRightToManageInterfacesTheRunEndsAtStartUp) {
  server_ = net_.start_server(ServerSettings(kFullTunnel));
  const std::vector<std::string> without_net_admin = {system_program("setpriv"), "--inh-caps=-net_admin",
                                                      "--bounding-set=-net_admin", "--"};
  client_ = std::make_unique<ChildProcess>(
      through(without_net_admin, {"--config", write_config(config_text(server_->endpoint()))}),
      net_.client_environment("debug"));

  EXPECT_EQ(client_->wait_exit(kTimeout), 1) << diagnostics();
  EXPECT_EQ(client_->err(),
            "Error: Missing the right to manage network interfaces and routes (CAP_NET_ADMIN): run vantrel-cli as "
            "root\n");
  EXPECT_EQ(client_->lines(), Lines{}) << "no log line: no session, no attempt";
  EXPECT_FALSE(server_->wait_for(" accepted from=", 1s)) << diagnostics();
}

}  // namespace
}  // namespace vantrel::testing
