// The built binary stopping while systemd-resolved misbehaves: a terminal's
// Ctrl+C, sent to the client's whole process group, must not end the
// clean-up's resolvectl, and a resolver that never answers must not keep the
// routes in place while a service manager waits for the stop.
#include <signal.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "tests/e2e/client_binary.hpp"

namespace vantrel::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Ctrl+C pressed twice: the terminal signals the client's process group,
// the second time while the clean-up's `resolvectl revert` runs (resolved
// does not answer, so the revert goes through the tool).
TEST_F(ClientBinary, ASecondCtrlCToTheProcessGroupLetsTheCleanUpsRevertFinish) {
  server_ = net_.start_server(ServerSettings(kFullTunnel));
  ChildOptions options = net_.client_environment();
  options.new_process_group = true;  // as a shell starts a job; the group signal then spares the test
  auto& client = run_client({"--config", write_config(config_text(server_->endpoint()))}, std::move(options));
  ASSERT_TRUE(client.wait_for(connected_line(server_->endpoint(), "10.8.0.2"), kTimeout)) << diagnostics();
  ASSERT_TRUE(client.wait_for_handler(SIGINT, kTimeout)) << diagnostics();

  net_.services().pause();
  // Well within the 3 s bound of the step, long enough to be interrupted.
  net_.resolvectl().set_behaviour({}, {}, {{"revert", 1s}});
  ASSERT_EQ(::kill(-client.pid(), SIGINT), 0) << "the client leads no group of its own";
  ASSERT_TRUE(eventually([&] { return net_.resolvectl().calls() == Lines{"revert tun0"}; }, kTimeout)) << diagnostics();
  ASSERT_EQ(::kill(-client.pid(), SIGINT), 0);

  EXPECT_EQ(client.wait_exit(kTimeout), 0) << diagnostics();
  EXPECT_EQ(client.err(), "");
  EXPECT_EQ(net_.resolvectl().finished(), Lines{"revert tun0"}) << "the revert was cut short";
  EXPECT_EQ(client.lines_with(" received, shutting down...").size(), 1u) << diagnostics();
  EXPECT_EQ(client.lines_with("✅ VPN routes removed").size(), 1u) << diagnostics();
  net_.services().resume();
}

// A service manager sends SIGTERM and kills what is left when its stop
// timeout runs out, which may be as short as 5 s. Resolved and resolvectl
// both hang, so the revert takes its two 3 s bounds: the routes go before it.
TEST_F(ClientBinary, SigtermWithTheResolverHungRemovesTheRoutesWithinASecond) {
  server_ = net_.start_server(ServerSettings(kFullTunnel));
  const std::string before = Topology::route_table();
  auto& client = run_client_with_config(server_->endpoint());
  ASSERT_TRUE(client.wait_for(connected_line(server_->endpoint(), "10.8.0.2"), kTimeout)) << diagnostics();
  ASSERT_TRUE(client.wait_for_handler(SIGTERM, kTimeout)) << diagnostics();
  ASSERT_EQ(Topology::vpn_routes().size(), 2u) << diagnostics();

  net_.services().pause();
  net_.resolvectl().set_behaviour({}, {"revert"});
  const auto stopped = Clock::now();
  client.signal(SIGTERM);
  ASSERT_TRUE(client.wait_for("✅ VPN routes removed", kTimeout)) << diagnostics();
  EXPECT_LT(Clock::now() - stopped, 1s) << diagnostics();
  EXPECT_EQ(Topology::vpn_routes(), Lines{});

  EXPECT_EQ(client.wait_exit(kTimeout), 0) << diagnostics();
  EXPECT_EQ(client.err(), "");
  EXPECT_TRUE(route_table_becomes(before)) << Topology::route_table() << "\nwas\n" << before;
  // The hung run led a group of its own; killed with it and reaped, no
  // process of that group is left.
  ASSERT_EQ(net_.resolvectl().hung().size(), 1u);
  EXPECT_EQ(::kill(-net_.resolvectl().hung()[0], 0), -1);
  EXPECT_EQ(errno, ESRCH);
  net_.services().resume();
}

}  // namespace
}  // namespace vantrel::testing
