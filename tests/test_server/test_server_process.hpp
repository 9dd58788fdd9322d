// Running vantrel-test-server from a test: its output as lines to wait for,
// and a test identity for it to accept.
//
// Start the server after enter_fresh_netns(), from the thread that entered
// it (the test's main thread): the child inherits that network namespace.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/child_process.hpp"

namespace vantrel::testing {

using namespace std::chrono_literals;

// How the server is started: the command in front of it (e.g. "ip netns
// exec <name>") and the address its endpoint() names.
struct TestServerLaunch {
  std::vector<std::string> prefix;
  std::string host = "127.0.0.1";
};

class TestServer {
 public:
  // Starts the server with `args` and waits for "listening port=N"; throws
  // when it exits or stays silent first.
  explicit TestServer(const std::vector<std::string>& args, TestServerLaunch launch = {});
  // Stops it (SIGTERM) and reaps it.
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "<host>:<port>".
  std::string endpoint() const;
  pid_t pid() const { return process_.pid(); }

  // The first line containing `text`, waiting up to `timeout`; nullopt when
  // none came.
  std::optional<std::string> wait_for(std::string_view text, std::chrono::milliseconds timeout = 10s) const {
    return process_.wait_for(text, timeout);
  }
  // The lines so far that contain `text`.
  std::vector<std::string> lines_with(std::string_view text) const { return process_.lines_with(text); }
  // Its output so far, standard error included.
  std::vector<std::string> lines() const { return process_.lines(); }
  std::string output() const { return process_.out(); }
  void signal(int sig) const { process_.signal(sig); }
  // Stops the server (SIGTERM) and returns its exit status; 0 when it
  // stopped cleanly (also: no sanitizer report).
  int stop() { return process_.stop(); }

 private:
  std::string host_;
  ChildProcess process_;
  std::uint16_t port_ = 0;
};

// An Ed25519 identity: the seed (what SessionConfig::identity_key holds) and
// the public key (what the server's --peer-key takes), both in hex.
struct TestIdentity {
  std::string seed_hex;
  std::string public_hex;
  static TestIdentity generate();
};

}  // namespace vantrel::testing
