// Running vantrel-test-server from a test: its stdout events as lines to
// wait for, and a test identity for it to accept.
//
// Start the server after enter_fresh_netns(), from the thread that entered
// it: the child inherits that network namespace.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vantrel::testing {

using namespace std::chrono_literals;

class TestServer {
 public:
  // Starts the server with `args` and waits for "listening port=N"; throws
  // when it exits or stays silent first.
  explicit TestServer(const std::vector<std::string>& args);
  // Stops it (SIGTERM) and reaps it.
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "127.0.0.1:<port>".
  std::string endpoint() const;
  pid_t pid() const { return pid_; }

  // The first line containing `text`, waiting up to `timeout`; nullopt when
  // none came.
  std::optional<std::string> wait_for(std::string_view text, std::chrono::milliseconds timeout = 10s);
  // The lines so far that contain `text`.
  std::vector<std::string> lines_with(std::string_view text) const;
  std::vector<std::string> lines() const;
  void signal(int sig) const;
  // Stops the server (SIGTERM) and returns its exit status; 0 when it
  // stopped cleanly (also: no sanitizer report).
  int stop();

 private:
  void read_output(int out_fd);

  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::optional<int> status_;
  std::thread reader_;
  mutable std::mutex mu_;  // guards lines_
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool ended_ = false;  // guarded by mu_: the output is closed
};

// An Ed25519 identity: the seed (what SessionConfig::identity_key holds) and
// the public key (what the server's --peer-key takes), both in hex.
struct TestIdentity {
  std::string seed_hex;
  std::string public_hex;
  static TestIdentity generate();
};

}  // namespace vantrel::testing
