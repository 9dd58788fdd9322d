// What the connection tests that open sockets share: a fresh network
// namespace entered before the runtime exists, a test identity, session
// configurations for the test server, and a few socket helpers.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "client/src/connection/session_config.hpp"
#include "common/runtime.hpp"
#include "tests/support/netns.hpp"
#include "tests/test_server/test_server_process.hpp"

namespace vantrel::client::test {

// Enters a fresh network namespace on construction; declare it before the
// Runtime so that every worker thread lives there.
struct FreshNetns {
  FreshNetns() { vantrel::testing::enter_fresh_netns(); }
};

class NetTest : public ::testing::Test {
 protected:
  // A configuration the test server accepts once given server_args();
  // `endpoint` is parsed as the user's text is.
  SessionConfig config(const std::string& endpoint) const {
    SessionConfig c;
    c.server_endpoint = net::parse_endpoint(endpoint).value();
    c.peer_id = "laptop-7";
    c.identity_key = identity_.seed_hex;
    c.server_public_key = std::string(64, '0');
    return c;
  }
  // The test server's arguments that let this identity in.
  std::vector<std::string> server_args() const { return {"--peer-id", "laptop-7", "--peer-key", identity_.public_hex}; }

  FreshNetns netns_;
  Runtime rt_{2};
  vantrel::testing::TestIdentity identity_ = vantrel::testing::TestIdentity::generate();
};

// A listening socket on 127.0.0.1 that never accepts by itself: the kernel
// completes connections into its backlog, and nothing ever answers them.
class SilentListener {
 public:
  // With `fill_backlog`, the backlog holds one connection the listener made
  // itself, and the kernel drops every further SYN: a connect to it hangs.
  explicit SilentListener(bool fill_backlog = false) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd_, fill_backlog ? 0 : 8) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "cannot listen";
    }
    port_ = ntohs(a.sin_port);
    if (fill_backlog) {
      filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (filler_ < 0 || ::connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        ADD_FAILURE() << "cannot fill";
    }
  }
  ~SilentListener() {
    ::close(fd_);
    if (filler_ >= 0) ::close(filler_);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

  // Accepts the next connection, waiting for it up to `timeout`.
  class Accepted {
   public:
    explicit Accepted(int fd) : fd_(fd) {}
    ~Accepted() {
      if (fd_ >= 0) ::close(fd_);
    }
    Accepted(Accepted&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Accepted& operator=(Accepted&&) = delete;
    explicit operator bool() const { return fd_ >= 0; }

    // Reads until `n` bytes have come in all; the number read.
    std::size_t read_at_least(std::size_t n, std::chrono::milliseconds timeout) { return read(n, timeout).first; }
    // Whether the peer ends the stream within `timeout` (what it sends is
    // read and dropped).
    bool ends_within(std::chrono::milliseconds timeout) { return read(SIZE_MAX, timeout).second; }

   private:
    std::pair<std::size_t, bool> read(std::size_t n, std::chrono::milliseconds timeout) {
      std::size_t got = 0;
      const auto until = std::chrono::steady_clock::now() + timeout;
      while (got < n) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd p{fd_, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        std::uint8_t buf[4096];
        const ssize_t r = ::read(fd_, buf, sizeof buf);
        if (r <= 0) return {got, true};
        got += static_cast<std::size_t>(r);
      }
      return {got, false};
    }
    int fd_;
  };
  Accepted accept(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return Accepted(-1);
    return Accepted(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
  }

 private:
  int fd_ = -1;
  int filler_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace vantrel::client::test
