// The built vantrel-cli binary started the way programs are started outside
// a terminal: under nohup or in a script's background job, with a stop
// signal ignored from the start, and with its standard streams closed.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/client_binary.hpp"

namespace vantrel::testing {
namespace {

bool tunnel_carries_ping() { return sh("ping -n -q -c 3 -i 0.2 -W 2 10.8.0.1").status == 0; }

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
