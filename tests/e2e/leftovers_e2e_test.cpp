// What one run leaves for the next: a run killed while connected (its
// routes, its lock file), a second client started in the same network
// namespace, the lock no other user may reach, and the temporary file of an
// interrupted configuration rewrite. The built binary in the client
// namespace of a Topology; where a test needs a lock directory of its own
// making, the clients get a tmpfs over /run in a mount namespace of the
// test's.
#include <signal.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "tests/e2e/client_binary.hpp"
#include "tests/support/private_mounts.hpp"

namespace vantrel::testing {
namespace {

namespace fs = std::filesystem;

const std::string kRemovedRoute =
    " WARN vantrel_platform::routes::linux: Removed a route left by an earlier run that did not stop cleanly: ";

// A run that ends without its clean-up leaves the server host route; the
// next run removes it before its own set-up, connects (also when the
// gateway has changed in between, so that the old route leads nowhere) and,
// after its clean stop, leaves the table as it was before the first run.
TEST_F(ClientBinary, WhatAKilledRunLeftIsRemovedByTheNextRun) {
  struct Case {
    const char* name;
    int sig;
    bool gateway_moves;
  };
  const Case cases[] = {
      {"SIGKILL", SIGKILL, false},
      {"SIGKILL, then the gateway moves", SIGKILL, true},
      {"SIGUSR1, which the client does not handle", SIGUSR1, false},
  };
  server_ = net_.start_server(ServerSettings(kFullTunnel));
  const std::string endpoint = server_->endpoint();
  const std::string pristine = Topology::route_table();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first run's gateway: 192.0.2.254, a second address of up1, when it
    // is to move away from under the route.
    const std::string old_gateway = c.gateway_moves ? "192.0.2.254" : "192.0.2.1";
    if (c.gateway_moves) {
      net_.server_netns().exec_ok("ip addr add 192.0.2.254/24 dev up1");
      sh_ok("ip route replace default via 192.0.2.254 dev up0 metric 100");
    }

    auto& killed = run_client_with_config(endpoint);
    ASSERT_TRUE(killed.wait_for(connected_line(endpoint, "10.8.0.2"), kTimeout)) << diagnostics();
    EXPECT_EQ(read_file(lock_file_.path()), std::to_string(killed.pid()) + "\n");
    killed.signal(c.sig);
    EXPECT_EQ(killed.wait_exit(kTimeout), 128 + c.sig) << diagnostics();
    ASSERT_TRUE(eventually([] { return Topology::link_index("tun0") == 0; }, 5s));
    ASSERT_EQ(Topology::vpn_routes(), Lines{"192.0.2.1 via " + old_gateway + " dev up0 proto 86 metric 50"});

    if (c.gateway_moves) {
      net_.server_netns().exec_ok("ip addr del 192.0.2.254/24 dev up1");
      sh_ok("ip route replace default via 192.0.2.1 dev up0 metric 100 && ip neigh flush dev up0");
    }
    auto& next = run_client_with_config(endpoint);
    ASSERT_TRUE(next.wait_for(connected_line(endpoint, "10.8.0.2"), kTimeout)) << diagnostics();
    const std::string removed = kRemovedRoute + "192.0.2.1/32 via " + old_gateway + " dev up0";
    EXPECT_EQ(missing_in_order(next.lines(), {removed, connected_line(endpoint, "10.8.0.2")}), std::nullopt)
        << diagnostics();
    EXPECT_EQ(next.lines_with(kRemovedRoute).size(), 1u) << diagnostics();
    EXPECT_EQ(next.lines_with("Server route already exists").size(), 0u) << diagnostics();
    EXPECT_EQ(sh("ping -n -q -c 2 -i 0.2 -W 2 10.8.0.1").status, 0) << diagnostics();

    interrupt_and_expect_clean_exit(next);
    EXPECT_TRUE(route_table_becomes(pristine)) << Topology::route_table() << "\nwas\n" << pristine;
    EXPECT_FALSE(fs::exists(lock_file_.path())) << "a clean stop removes the lock file";
  }
}

// A second client in the same namespace is refused at start-up, naming the
// first, and changes nothing; the first carries traffic on and stops
// cleanly.
TEST_F(ClientBinary, ASecondClientInTheSameNamespaceIsRefusedAndTheFirstRunsOn) {
  server_ = net_.start_server(ServerSettings(kFullTunnel));
  const std::string pristine = Topology::route_table();
  auto& first = run_client_with_config(server_->endpoint());
  ASSERT_TRUE(first.wait_for(connected_line(server_->endpoint(), "10.8.0.2"), kTimeout)) << diagnostics();
  const std::string connected = Topology::route_table();

  ChildProcess second({VANTREL_CLI_PATH, "--config", dir_.file("client.toml")}, net_.client_environment());
  EXPECT_EQ(second.wait_exit(kTimeout), 1) << second.out() << second.err();
  EXPECT_EQ(second.err(), "Error: Another vantrel-cli (pid " + std::to_string(first.pid()) +
                              ") is already running in this network namespace\n");
  EXPECT_EQ(second.out(), "");
  EXPECT_EQ(Topology::route_table(), connected);
  EXPECT_EQ(read_file(lock_file_.path()), std::to_string(first.pid()) + "\n") << "the first's lock file stays";

  EXPECT_EQ(sh("ping -n -q -c 3 -i 0.2 -W 2 10.8.0.1").status, 0) << diagnostics();
  EXPECT_EQ(first.lines_with(" WARN ").size(), 0u) << diagnostics();
  interrupt_and_expect_clean_exit(first);
  EXPECT_EQ(first.lines_with("✅ VPN routes removed").size(), 1u) << diagnostics();
  EXPECT_TRUE(route_table_becomes(pristine)) << Topology::route_table() << "\nwas\n" << pristine;
  EXPECT_FALSE(fs::exists(lock_file_.path()));
}

// The lines of `client` with `text`, each from `text` on: no timestamp.
Lines lines_from(const ChildProcess& client, const std::string& text) {
  Lines out;
  for (const std::string& line : client.lines_with(text)) out.push_back(line.substr(line.find(text)));
  return out;
}

// Another local user: `command` run as nobody, in the clients' mount
// namespace.
std::string as_other_user(const PrivateMounts& mounts, const std::string& command) {
  return mounts.run("cd / && setpriv --reuid=65534 --regid=65534 --clear-groups sh -c '" + command + "'");
}

// The environment of a client whose /run is the tmpfs of `mounts`, and which
// has no runtime directory of its own to fall back to.
ChildOptions with_private_run(ChildOptions options, const PrivateMounts& mounts) {
  options.mount_namespace = mounts.path();
  options.env.emplace_back("XDG_RUNTIME_DIR", std::nullopt);
  return options;
}

// flock(2) works on a read-only descriptor too: a user who could open the
// file could hold the lock and keep every later client from starting.
TEST_F(ClientBinary, NoOtherUserCanOpenTheLock) {
  PrivateMounts mounts;
  mounts.tmpfs("/run");
  server_ = net_.start_server(ServerSettings(kFullTunnel));
  auto& client = run_client({"--config", write_config(config_text(server_->endpoint()))},
                            with_private_run(net_.client_environment(), mounts));
  ASSERT_TRUE(client.wait_for(connected_line(server_->endpoint(), "10.8.0.2"), kTimeout)) << diagnostics();
  const std::string lock = lock_file_.path();  // the same path under the private /run

  EXPECT_EQ(mounts.run("stat -c '%a %U %F' /run/vantrel-cli " + lock), "700 root directory\n600 root regular file\n");
  EXPECT_EQ(mounts.run("cat " + lock), std::to_string(client.pid()) + "\n");
  EXPECT_EQ(as_other_user(mounts, "(exec 3<" + lock + ") 2>/dev/null && echo opened || echo refused"), "refused\n");
  EXPECT_EQ(lines_from(client, " WARN "), Lines{}) << diagnostics();

  interrupt_and_expect_clean_exit(client);
  EXPECT_EQ(mounts.run("ls -A /run"), "") << "a clean run leaves nothing under /run";
}

// A lock directory another user owns is not used: that user could remove
// the running client's lock file, and the next client would take the lock
// and sweep the first one's routes while it still reports connected. Both
// clients warn and run without the lock and without the sweep.
TEST_F(ClientBinary, ALockDirectoryAnotherUserOwnsIsNotUsedAndNoClientSweepsAnothersRoutes) {
  PrivateMounts mounts;
  mounts.tmpfs("/run");
  mounts.run("mkdir -m 0755 /run/vantrel-cli && chown 65534:65534 /run/vantrel-cli");
  const ChildOptions options = with_private_run(net_.client_environment(), mounts);
  const std::string no_lock =
      " WARN vantrel: No instance lock (directory /run/vantrel-cli is owned by uid 65534, not root) — a second "
      "vantrel-cli in this network namespace goes unnoticed, and what a killed run left is not removed";
  server_ = net_.start_server(ServerSettings(kFullTunnel));
  const std::string pristine = Topology::route_table();
  auto& first = run_client({"--config", write_config(config_text(server_->endpoint()))}, options);
  ASSERT_TRUE(first.wait_for(connected_line(server_->endpoint(), "10.8.0.2"), kTimeout)) << diagnostics();
  EXPECT_EQ(lines_from(first, " WARN "), Lines{no_lock}) << diagnostics();
  const Lines routes = Topology::vpn_routes();
  ASSERT_FALSE(routes.empty());

  // What the directory's owner may do to a lock file in it.
  as_other_user(mounts, "rm -f /run/vantrel-cli/*");
  // A second client, of a server that is not there: it gets as far as its
  // first connection attempt, past where a lock holder sweeps.
  const std::string second_config = dir_.write("second.toml", config_text("192.0.2.1:1"));
  ASSERT_EQ(::chmod(second_config.c_str(), 0600), 0);
  ChildProcess second({VANTREL_CLI_PATH, "--config", second_config}, options);
  ASSERT_TRUE(second.wait_for("Attempting connection to 192.0.2.1:1", kTimeout)) << second.out() << second.err();
  EXPECT_EQ(lines_from(second, " WARN vantrel: "), Lines{no_lock}) << second.out();
  EXPECT_EQ(second.lines_with("Removed a route"), Lines{}) << second.out();
  EXPECT_EQ(Topology::vpn_routes(), routes);
  EXPECT_EQ(sh("ping -n -q -c 2 -i 0.2 -W 2 10.8.0.1").status, 0) << diagnostics();
  EXPECT_EQ(second.stop(), 0) << second.out() << second.err();

  interrupt_and_expect_clean_exit(first);
  EXPECT_TRUE(route_table_becomes(pristine)) << Topology::route_table() << "\nwas\n" << pristine;
  EXPECT_EQ(mounts.run("ls -A /run/vantrel-cli"), "") << "nothing made in the other user's directory";
}

// A run killed while it rewrote the configuration file leaves the
// temporary, with the identity key in it; the next run removes it, and only
// names of the rewrite's own pattern.
TEST_F(ClientBinary, TheTemporaryFileOfAnInterruptedRewriteIsRemoved) {
  server_ = net_.start_server(ServerSettings(kFullTunnel));
  const std::string config = config_text(server_->endpoint());
  const std::string leftover = dir_.write(".client.toml.Ab12Xy", config);
  const Lines look_alikes = {".client.toml.Ab12X", ".client.toml.Ab12Xyz", ".other.toml.Ab12Xy", "client.toml.Ab12Xy"};
  for (const auto& name : look_alikes) dir_.write(name, config);

  auto& client = run_client({"--config", write_config(config)}, net_.client_environment());
  ASSERT_TRUE(client.wait_for(connected_line(server_->endpoint(), "10.8.0.2"), kTimeout)) << diagnostics();
  const std::string removed =
      " WARN vantrel: Removed a file left by an interrupted rewrite of the configuration file: " + leftover;
  EXPECT_EQ(missing_in_order(client.lines(), {removed, connected_line(server_->endpoint(), "10.8.0.2")}), std::nullopt)
      << diagnostics();
  EXPECT_EQ(client.lines_with("interrupted rewrite").size(), 1u) << diagnostics();
  EXPECT_FALSE(fs::exists(leftover));
  for (const auto& name : look_alikes) EXPECT_TRUE(fs::exists(dir_.file(name))) << name;
  interrupt_and_expect_clean_exit(client);
}

}  // namespace
}  // namespace vantrel::testing
