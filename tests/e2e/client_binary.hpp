// The built vantrel-cli binary run as a user would, in the client namespace
// of a Topology, with a configuration file in a temporary directory: the
// fixture every binary test shares.
#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/e2e/topology.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

namespace vantrel::testing {

using Lines = std::vector<std::string>;

inline constexpr auto kTimeout = std::chrono::seconds(20);
inline const std::vector<std::string> kFullTunnel = {"--route", "0.0.0.0/0", "--dns", "10.8.0.1"};

inline std::string connected_line(const std::string& endpoint, const std::string& ip) {
  return " INFO vantrel: 🚀 VPN connected — endpoint: " + endpoint + ", IP: " + ip;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The clients' lock file of the calling thread's network namespace, under
// the host's /run (cli/src/main/instance_lock.hpp). A clean stop removes it;
// one that a killed client left goes with this object.
class NamespaceLockFile {
 public:
  NamespaceLockFile() {
    struct stat st{};
    if (::stat("/proc/thread-self/ns/net", &st) != 0) throw std::runtime_error("stat /proc/thread-self/ns/net");
    path_ = "/run/vantrel-cli/netns-" + std::to_string(st.st_ino) + ".lock";
  }
  ~NamespaceLockFile() {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  NamespaceLockFile(const NamespaceLockFile&) = delete;
  NamespaceLockFile& operator=(const NamespaceLockFile&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class ClientBinary : public ::testing::Test {
 protected:
  std::string config_text(const std::string& endpoint) const {
    return "[client]\npeer_id = \"" + std::string(kPeerId) + "\"\nidentity_key = \"" + net_.identity().seed_hex +
           "\"\nserver_public_key = \"" + std::string(64, '0') + "\"\nserver_endpoint = \"" + endpoint + "\"\n";
  }
  // Readable by its owner alone, as the identity key in it asks for: start-up
  // warns of any other mode.
  std::string write_config(const std::string& text) const {
    const std::string path = dir_.file("client.toml");
    std::ofstream(path, std::ios::binary) << text;
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    return path;
  }

  // Starts the binary with `args` in the client namespace.
  ChildProcess& run_client(const std::vector<std::string>& args, ChildOptions options) {
    std::vector<std::string> argv = {VANTREL_CLI_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    client_ = std::make_unique<ChildProcess>(std::move(argv), std::move(options));
    return *client_;
  }
  ChildProcess& run_client_with_config(const std::string& endpoint,
                                       std::optional<std::string> log_filter = std::nullopt) {
    return run_client({"--config", write_config(config_text(endpoint))}, net_.client_environment(log_filter));
  }

  // Ctrl+C (or `sig`, which the client takes alike), then the exit status
  // and a clean standard error stream (no sanitizer report).
  void interrupt_and_expect_clean_exit(ChildProcess& client, int sig = SIGINT) {
    ASSERT_TRUE(client.wait_for_handler(sig, kTimeout)) << diagnostics();
    client.signal(sig);
    EXPECT_EQ(client.wait_exit(kTimeout), 0) << client.out() << client.err();
    EXPECT_EQ(client.err(), "");
  }

  // The routing table once the client's TUN interface has gone with it.
  static bool route_table_becomes(const std::string& expected) {
    return eventually([&] { return Topology::route_table() == expected; }, 5s);
  }

  std::string diagnostics() const {
    std::string s;
    if (client_) s += "--- client stdout\n" + client_->out() + "--- client stderr\n" + client_->err();
    if (server_) s += "--- server\n" + server_->output();
    return s;
  }

  Topology net_;
  TempDir dir_;
  std::unique_ptr<TestServer> server_;
  NamespaceLockFile lock_file_;           // after net_: of the client namespace
  std::unique_ptr<ChildProcess> client_;  // last: killed first
};

}  // namespace vantrel::testing
