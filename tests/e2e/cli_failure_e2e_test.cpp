// The built binary when the world around it misbehaves: a path to the
// server that dies silently, a server announcing a flood of fallbacks; and
// what a child it starts could inherit from it.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "cli/src/main/config.hpp"
#include "tests/e2e/client_binary.hpp"

namespace vantrel::testing {
namespace {

using Clock = std::chrono::steady_clock;

std::string seconds_text(Clock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count() / 1000.0) + " s";
}

// The client sends tunnel traffic the whole time, so data is in flight and
// unacknowledged once the path dies: keepalive probes wait for it, and only
// the bound on unacknowledged data (idle 10 s + 3 × 3 s = 19 s) ends the
// connection before the kernel's retransmission limit, about 15 minutes on.
TEST_F(ClientBinary, ADeadPathToTheServerIsGivenUpWithinTheKeepaliveBudget) {
  server_ = net_.start_server(ServerSettings(kFullTunnel));
  const std::string endpoint = server_->endpoint();
  auto& client = run_client_with_config(endpoint);
  ASSERT_TRUE(client.wait_for(connected_line(endpoint, "10.8.0.2"), kTimeout)) << diagnostics();
  ChildProcess ping({system_program("ping"), "-n", "-i", "0.2", "-W", "1", "10.8.0.1"});
  ASSERT_TRUE(ping.wait_for("icmp_seq=3 ", kTimeout)) << ping.out() << diagnostics();

  // From now on nothing from the server's side reaches the client, and
  // nothing tells it so: no reset, no ICMP, the link stays up.
  net_.server_netns().exec_ok("ip route add blackhole 192.0.2.2/32");
  const auto cut = Clock::now();
  const auto failed = client.wait_for("ERROR vantrel_client::session: Traffic loop error: ", 40s);
  const auto noticed = Clock::now() - cut;
  ASSERT_TRUE(failed) << "no failure " << seconds_text(noticed) << " after the cut\n" << diagnostics();
  RecordProperty("noticed_after", seconds_text(noticed));
  EXPECT_GE(noticed, 15s) << "failed before the budget ran out: the path was not dead\n" << diagnostics();
  EXPECT_LE(noticed, 25s) << *failed;

  // The usual reconnection follows, and succeeds once the path is back.
  ASSERT_TRUE(client.wait_for("Attempting connection to " + endpoint, kTimeout, 2)) << diagnostics();
  net_.server_netns().exec_ok("ip route del blackhole 192.0.2.2/32");
  ASSERT_TRUE(client.wait_for(connected_line(endpoint, "10.8.0.2"), 30s, 2)) << diagnostics();
  ping.stop();
  interrupt_and_expect_clean_exit(client);
}

// A server that announces an MTU no Data frame can carry (65,507 bytes of
// packet at most): uncapped, the first large packet would end the connection,
// and under load every connection after it.
TEST_F(ClientBinary, AnMtuNoFrameCanCarryIsCappedAndLargePacketsCross) {
  // The server's own interface takes the largest packet a frame carries.
  server_ = net_.start_server(ServerSettings({"--route", "0.0.0.0/0", "--mtu", "65535", "--tun-mtu", "65507"}));
  const std::string endpoint = server_->endpoint();
  auto& client = run_client_with_config(endpoint);
  ASSERT_TRUE(client.wait_for(connected_line(endpoint, "10.8.0.2"), kTimeout)) << diagnostics();
  EXPECT_NE(sh("ip -o link show dev tun0").out.find(" mtu 65507 "), std::string::npos) << sh("ip link").out;
  EXPECT_EQ(client
                .lines_with(" WARN vantrel_client::session: Server MTU 65535 is more than a frame carries — the "
                            "interface gets MTU 65507")
                .size(),
            1u)
      << diagnostics();

  // 65,528 bytes of IP packet each way, fragmented to fit the interfaces.
  const auto ping = sh("ping -n -q -c 3 -i 0.2 -W 2 -s 65500 10.8.0.1");
  EXPECT_EQ(ping.status, 0) << ping.out << ping.err << diagnostics();
  EXPECT_EQ(client.lines_with("Traffic loop"), Lines{}) << diagnostics();
  EXPECT_EQ(server_->lines_with("conn=2 "), Lines{}) << diagnostics();
  interrupt_and_expect_clean_exit(client);
}

// A server can make every packet it sends fail at the TUN interface: 20,000
// of them leave a few lines that still count them all, and the tunnel goes on
// carrying traffic.
TEST_F(ClientBinary, AFloodOfPacketsTheInterfaceRefusesLeavesAFewLinesThatCountThemAll) {
  constexpr std::size_t kJunk = 20'000;
  server_ = net_.start_server(ServerSettings({"--route", "0.0.0.0/0", "--junk-packets", std::to_string(kJunk)}));
  const std::string endpoint = server_->endpoint();
  auto& client = run_client_with_config(endpoint);
  ASSERT_TRUE(client.wait_for(connected_line(endpoint, "10.8.0.2"), kTimeout)) << diagnostics();
  ASSERT_TRUE(server_->wait_for("conn=1 sent 20000 junk packets: ok", kTimeout)) << diagnostics();
  // Behind the flood on the stream: its replies come only once it is through.
  const auto ping = sh("ping -n -q -c 3 -i 0.2 -W 2 10.8.0.1");
  EXPECT_EQ(ping.status, 0) << ping.out << ping.err << diagnostics();
  interrupt_and_expect_clean_exit(client);

  const std::string refused = "ERROR vantrel_platform::tun: TUN write error: Invalid argument";
  const std::string more = "ERROR vantrel_platform::tun: TUN write error — ";
  const Lines lines = client.lines_with("TUN write error");
  std::size_t counted = 0;
  for (const auto& line : lines) {
    if (line.ends_with(refused)) {
      ++counted;
    } else if (const auto at = line.find(more); at != std::string::npos) {
      counted += std::stoul(line.substr(at + more.size()));
    } else {
      ADD_FAILURE() << "unexpected line: " << line;
    }
  }
  EXPECT_LE(lines.size(), 20u) << diagnostics();
  EXPECT_EQ(counted, kJunk) << diagnostics();
  EXPECT_EQ(client.lines_with("Traffic loop"), Lines{}) << diagnostics();
}

// Addresses in 198.18.0.0/15, which the client namespace cannot reach: a
// connection to any of them fails at once.
std::vector<std::string> unreachable_addresses(int n) {
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i) out.push_back("198.18." + std::to_string(i / 256) + "." + std::to_string(i % 256));
  return out;
}

// The handshake does not authenticate the server: whoever answers may
// announce any number of fallbacks, and each unreachable one would cost
// every later pass, and every later run, a connect attempt.
TEST_F(ClientBinary, AThousandAnnouncedFallbacksAreCutToTheFirstFour) {
  sh_ok("ip route add unreachable 198.18.0.0/15");
  const std::vector<std::string> announced = unreachable_addresses(1000);
  std::vector<std::string> args;
  for (const auto& a : announced) args.insert(args.end(), {"--fallback", a});
  server_ = net_.start_server(ServerSettings(args));
  const std::string endpoint = server_->endpoint();
  const std::string path = write_config(config_text(endpoint));
  auto& client = run_client({"--config", path}, net_.client_environment());
  ASSERT_TRUE(client.wait_for(connected_line(endpoint, "10.8.0.2"), kTimeout)) << diagnostics();

  EXPECT_EQ(client
                .lines_with(" WARN vantrel_client::session: Ignoring 996 of 1000 announced fallbacks — at most 4 "
                            "are used")
                .size(),
            1u)
      << diagnostics();
  EXPECT_EQ(client.lines_with(" INFO vantrel: Cached 4 fallbacks to config file.").size(), 1u) << diagnostics();
  auto config = cli::parse_config(read_file(path));
  ASSERT_TRUE(config) << config.error().full();
  const Lines first_four(announced.begin(), announced.begin() + 4);
  EXPECT_EQ(config->client.fallbacks, first_four);

  // With the server gone, one pass tries the endpoint and those four only.
  server_->stop();
  ASSERT_TRUE(client.wait_for("Reconnecting (attempt 1): all endpoints unreachable (attempt 1)", kTimeout))
      << diagnostics();
  Lines tried;
  const Lines lines = client.lines();
  auto line = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("Reconnecting in 2 seconds...") != std::string::npos;
  });
  for (; line != lines.end() && line->find("all endpoints unreachable") == std::string::npos; ++line) {
    const std::string attempting = "Attempting connection to ";
    if (const auto at = line->find(attempting); at != std::string::npos) {
      const auto start = at + attempting.size();
      tried.push_back(line->substr(start, line->find(' ', start) - start));
    }
  }
  Lines expected = {endpoint};
  const std::string port = endpoint.substr(endpoint.find(':'));
  for (const auto& a : first_four) expected.push_back(a + port);
  EXPECT_EQ(tried, expected) << diagnostics();

  interrupt_and_expect_clean_exit(client);
}

// The descriptors of process `pid` beyond the standard streams that a child
// it starts would inherit, each as "N -> what it refers to"; and every
// descriptor's target.
struct Descriptors {
  Lines inherited;
  Lines targets;
};

Descriptors descriptors_of(pid_t pid) {
  Descriptors d;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* fds = ::opendir(dir.c_str());
  if (!fds) return d;
  while (const dirent* e = ::readdir(fds)) {
    const int fd = std::atoi(e->d_name);
    if (e->d_name[0] == '.' || fd <= 2) continue;
    // A descriptor closed while the scan runs (a resolver's socket, say) is
    // gone before it can be judged: only the ones still open count.
    char target[256] = {};
    if (::readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1) < 0) continue;
    // "flags:\t02004002": the open flags in octal, O_CLOEXEC among them.
    std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + e->d_name);
    std::optional<unsigned long> flags;
    for (std::string line; std::getline(info, line);) {
      if (line.rfind("flags:", 0) == 0) flags = std::strtoul(line.c_str() + 6, nullptr, 8);
    }
    if (!flags) continue;
    d.targets.push_back(target);
    if (!(*flags & O_CLOEXEC)) d.inherited.push_back(std::string(e->d_name) + " -> " + target);
  }
  ::closedir(fds);
  return d;
}

TEST_F(ClientBinary, AChildOfTheClientInheritsNoDescriptor) {
  server_ = net_.start_server(ServerSettings(kFullTunnel));
  auto& client = run_client_with_config(server_->endpoint(), "info,vantrel_client::resume=debug");
  ASSERT_TRUE(client.wait_for(connected_line(server_->endpoint(), "10.8.0.2"), kTimeout)) << diagnostics();
  ASSERT_TRUE(client.wait_for("Watching for system resume events via login1 PrepareForSleep...", kTimeout));
  ASSERT_TRUE(client.wait_for_handler(SIGINT, kTimeout));

  // Everything is open now: the server connection, the TUN device, netlink,
  // the bus, the runtime's own descriptors and the signal pipe.
  const Descriptors d = descriptors_of(client.pid());
  EXPECT_EQ(d.inherited, Lines{});
  EXPECT_EQ(std::count(d.targets.begin(), d.targets.end(), "/dev/net/tun"), 2) << ::testing::PrintToString(d.targets);
  EXPECT_GE(std::count_if(d.targets.begin(), d.targets.end(),
                          [](const std::string& t) { return t.rfind("socket:", 0) == 0; }),
            3)
      << ::testing::PrintToString(d.targets);

  interrupt_and_expect_clean_exit(client);
}

}  // namespace
}  // namespace vantrel::testing
