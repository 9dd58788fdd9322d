// The built vantrel-cli binary with its log going where a user may send it:
// a pipe nobody reads (a paused pager, a stuck log collector), a pipe whose
// reader has gone; and a log filter with a typo in it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/client_binary.hpp"

namespace vantrel::testing {
namespace {

using Clock = std::chrono::steady_clock;

bool tunnel_carries_ping() { return sh("ping -n -q -c 3 -i 0.2 -W 2 10.8.0.1").status == 0; }

// A pipe for the client's standard output. The test keeps the read end; the
// write end goes to the client.
class OutputPipe {
 public:
  OutputPipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    read_end_ = fds[0];
    write_end_ = fds[1];
  }
  ~OutputPipe() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    close(read_end_);
    close(write_end_);
  }
  OutputPipe(const OutputPipe&) = delete;
  OutputPipe& operator=(const OutputPipe&) = delete;

  int write_end() const { return write_end_; }
  // Once the client holds its own copy.
  void close_write_end() { close(write_end_); }
  void close_read_end() { close(read_end_); }

  // Fills the pipe to the last byte, through a descriptor of the test's
  // own: the next write of the client waits. The filler is skipped by
  // lines().
  void fill() {
    const int fd = ::open(("/proc/self/fd/" + std::to_string(write_end_)).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("reopen pipe");
    const std::string chunk(4096, 'x');
    for (ssize_t n; (n = ::write(fd, chunk.data(), chunk.size())) > 0;) filler_ += static_cast<std::size_t>(n);
    while (::write(fd, "x", 1) == 1) ++filler_;
    ::close(fd);
  }

  // Starts reading everything the pipe holds and will hold.
  void start_reading() {
    reader_ = std::thread([this] {
      char buf[65536];
      // Until the end of the output, or the end of a test that fails while
      // the client still holds the write end.
      while (!stop_) {
        pollfd p{read_end_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = ::read(read_end_, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) continue;
        const std::lock_guard lock(mu_);
        text_.append(buf, static_cast<std::size_t>(n));
      }
    });
  }

  // The whole lines read so far, after the filler.
  Lines lines() const {
    const std::lock_guard lock(mu_);
    Lines out;
    for (std::size_t at = filler_; at < text_.size();) {
      const std::size_t end = text_.find('\n', at);
      if (end == std::string::npos) break;
      out.push_back(text_.substr(at, end - at));
      at = end + 1;
    }
    return out;
  }
  std::vector<std::string> lines_with(const std::string& text) const {
    Lines out;
    for (auto& line : lines()) {
      if (line.find(text) != std::string::npos) out.push_back(line);
    }
    return out;
  }

 private:
  static void close(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  int read_end_ = -1;
  int write_end_ = -1;
  std::size_t filler_ = 0;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::string text_;  // guarded by mu_
};

// A split tunnel of this many routes logs a line for each as it sets them
// up: more than the log's queue holds while nobody reads.
constexpr int kManyRoutes = 2000;

std::vector<std::string> many_routes() {
  std::vector<std::string> args;
  for (int i = 0; i < kManyRoutes; ++i) {
    args.insert(args.end(),
                {"--route", "10.100." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + "/32"});
  }
  return args;
}

constexpr const char* kDroppedLine = " log lines dropped — standard output was not taking them";

// The log is written from a thread of its own and never waits for the
// reader: with the pipe full from the first line the tunnel comes up and
// carries traffic, and Ctrl+C cleans up and ends the run at once. A reader
// that comes mid-run gets the newest lines, after one line that counts those
// dropped.
TEST_F(ClientBinary, AStandardOutputNobodyReadsHoldsUpNeitherTheTunnelNorTheStop) {
  server_ = net_.start_server(ServerSettings(many_routes()));
  const std::string before = Topology::route_table();
  for (const bool read_mid_run : {false, true}) {
    SCOPED_TRACE(read_mid_run ? "read mid-run" : "never read");
    OutputPipe out;
    out.fill();
    ChildOptions options = net_.client_environment();
    options.stdout_fd = out.write_end();
    auto& client = run_client({"--config", write_config(config_text(server_->endpoint()))}, std::move(options));
    out.close_write_end();

    // No log to wait on: the routes show the tunnel (the server host route
    // and the announced ones).
    ASSERT_TRUE(eventually([] { return Topology::vpn_routes().size() == kManyRoutes + 1; }, kTimeout))
        << Topology::vpn_routes().size() << " routes\n"
        << diagnostics();
    EXPECT_TRUE(eventually(tunnel_carries_ping, kTimeout));

    if (read_mid_run) {
      out.start_reading();
      const std::string connected = connected_line(server_->endpoint(), "10.8.0.2");
      ASSERT_TRUE(eventually([&] { return !out.lines_with(connected).empty(); }, kTimeout));
      const Lines lines = out.lines();
      ASSERT_GE(lines.size(), 2u);
      // The line the writer waited with, then the count: the oldest lines
      // went, the newest came through.
      EXPECT_NE(lines[1].find(" WARN vantrel: "), std::string::npos) << lines[1];
      EXPECT_NE(lines[1].find(kDroppedLine), std::string::npos) << lines[1];
      EXPECT_EQ(out.lines_with(kDroppedLine).size(), 1u);
      EXPECT_EQ(out.lines_with(" INFO vantrel_platform::routes::linux: Added route: 10.100.0.1/32"), Lines{});
      EXPECT_EQ(out.lines_with(" INFO vantrel_platform::routes::linux: Added route: 10.100.7.250/32").size(), 1u);
      EXPECT_EQ(missing_in_order(lines, {kDroppedLine, "✅ VPN routes configured successfully", connected}),
                std::nullopt);
    }

    ASSERT_TRUE(client.wait_for_handler(SIGINT, kTimeout)) << diagnostics();
    const auto interrupted = Clock::now();
    client.signal(SIGINT);
    EXPECT_EQ(client.wait_exit(kTimeout), 0) << diagnostics();
    EXPECT_LT(Clock::now() - interrupted, std::chrono::seconds(5));
    EXPECT_EQ(client.err(), "");
    EXPECT_TRUE(route_table_becomes(before)) << Topology::route_table() << "\nwas\n" << before;
    EXPECT_EQ(net_.links_with_dns_set(), Lines{});
    if (read_mid_run) {
      EXPECT_EQ(missing_in_order(out.lines(), {" INFO vantrel: Ctrl+C received, shutting down...",
                                               " INFO vantrel_platform::routes::linux: ✅ VPN routes removed"}),
                std::nullopt);
    }
  }
}

// Every line fails to reach a reader that has gone: that is said once on
// standard error, not once per line, and the run goes on as ever.
TEST_F(ClientBinary, AStandardOutputWhoseReaderHasGoneIsNotedOnce) {
  server_ = net_.start_server(ServerSettings(kFullTunnel));
  const std::string before = Topology::route_table();
  OutputPipe out;
  out.close_read_end();
  ChildOptions options = net_.client_environment("debug");
  options.stdout_fd = out.write_end();
  auto& client = run_client({"--config", write_config(config_text(server_->endpoint()))}, std::move(options));
  out.close_write_end();

  ASSERT_TRUE(eventually([] { return Topology::vpn_routes().size() == 2u; }, kTimeout)) << diagnostics();
  EXPECT_TRUE(eventually(tunnel_carries_ping, kTimeout));
  ASSERT_TRUE(client.wait_for_handler(SIGINT, kTimeout)) << diagnostics();
  client.signal(SIGINT);
  EXPECT_EQ(client.wait_exit(kTimeout), 0) << diagnostics();
  EXPECT_EQ(client.err(), "Failed to write log line: Broken pipe\n");
  EXPECT_TRUE(route_table_becomes(before)) << Topology::route_table() << "\nwas\n" << before;
  EXPECT_EQ(net_.links_with_dns_set(), Lines{});
}

// A typo in one directive costs neither the others nor silence: it is named
// in a warning that shows whatever the rest of the filter hides.
TEST_F(ClientBinary, ALogFilterDirectiveThatDoesNotParseIsNamedAndTheRestApplies) {
  struct Case {
    const char* filter;
    const char* ignored;
    bool info_shown;
  };
  const Case cases[] = {
      {"info,vantrel_client=verbose", "vantrel_client=verbose", true},
      {"error,vantrel=loud", "vantrel=loud", false},
  };
  server_ = net_.start_server(ServerSettings(kFullTunnel));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    auto& client = run_client_with_config(server_->endpoint(), c.filter);
    const std::string connected = connected_line(server_->endpoint(), "10.8.0.2");
    if (c.info_shown) {
      ASSERT_TRUE(client.wait_for(connected, kTimeout)) << diagnostics();
    } else {
      ASSERT_TRUE(eventually([&] { return net_.links_with_dns_set().size() == 1u; }, kTimeout)) << diagnostics();
    }
    interrupt_and_expect_clean_exit(client);

    const Lines warnings = client.lines_with(" WARN ");
    ASSERT_EQ(warnings.size(), 1u) << diagnostics();
    EXPECT_NE(warnings[0].find(" WARN vantrel: Invalid VANTREL_LOG directive `" + std::string(c.ignored) +
                               "` — ignored (expected a level, a target or target=level"),
              std::string::npos)
        << warnings[0];
    EXPECT_EQ(client.lines_with(connected).size(), c.info_shown ? 1u : 0u) << diagnostics();
    EXPECT_EQ(client.lines_with("DEBUG "), Lines{});
    if (!c.info_shown) {
      EXPECT_EQ(client.lines_with(" INFO "), Lines{});
    }
  }
}

}  // namespace
}  // namespace vantrel::testing
