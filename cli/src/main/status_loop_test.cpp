// The front end's shutdown signals, delivered for real to this process, with
// a stand-in session whose clean-up after Fatal never ends by itself, and
// after the front end has ended.
#include "cli/src/main/status_loop.hpp"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/test/log_capture.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/wait.hpp"

namespace vantrel::cli {
namespace {

using namespace std::chrono_literals;

using testing::ends_within;
using testing::eventually;

// Whether this process catches `sig`: a signal sent before that would take
// its default action and end the test process.
bool catches(int sig) { return testing::catches_signal(::getpid(), sig); }

// The handlers go in only over the default action, which a test binary run
// from a script's background may not have inherited.
void default_stop_signals() {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) std::signal(sig, SIG_DFL);
}

// Reports Fatal, then "cleans up" until the test sends on `release`.
asio::awaitable<void> session_stuck_after_fatal(Sender<client::SessionStatus> status_tx, Receiver<Unit> release) {
  client::SessionStatus fatal = client::status::Fatal{"permanent rejection from 192.0.2.1:443: handshake_rejected:no"};
  (void)co_await status_tx.send(std::move(fatal));
  (void)co_await release.receive();
}

TEST(StatusLoop, ASecondSignalEndsTheWaitForACleanUpAfterFatal) {
  default_stop_signals();
  Runtime rt(2);
  log::Capture cap;
  auto [status_tx, status_rx] = channel<client::SessionStatus>(client::kStatusQueue);
  auto [shutdown_tx, shutdown_rx] = channel<Unit>(1);
  auto [release_tx, release_rx] = channel<Unit>(1);  // never sent on: the clean-up hangs
  auto [signal_tx, signal_rx] = channel<int>(1);
  auto session_task = spawn(rt.strand(), session_stuck_after_fatal(std::move(status_tx), std::move(release_rx)));
  client::SessionHandle session(std::move(shutdown_tx), std::move(session_task));
  spawn_detached(shutdown_signal_task(std::move(signal_tx)));
  auto loop =
      spawn(rt.strand(), run_status_loop(std::move(status_rx), std::move(signal_rx), std::move(session), std::nullopt));

  ASSERT_TRUE(eventually([] { return catches(SIGINT) && catches(SIGTERM) && catches(SIGHUP); }, 5s));
  ASSERT_TRUE(cap.wait_for("Fatal VPN error: permanent rejection from 192.0.2.1:443: handshake_rejected:no", 5s));

  // The first asks for the shutdown the session already carries out: the
  // loop goes on waiting for it.
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  ASSERT_TRUE(cap.wait_for("SIGTERM received, shutting down...", 5s));
  EXPECT_FALSE(ends_within(loop, 300ms));

  // The second gives up on a clean-up that does not end.
  ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
  EXPECT_TRUE(ends_within(loop, 5s));
  EXPECT_TRUE(cap.contains("SIGHUP received again — exiting before the clean-up has finished"));
  EXPECT_EQ(cap.messages(log::Level::Info, "vantrel"), std::vector<std::string>{"SIGTERM received, shutting down..."});
}

// Runs the front end until Ctrl+C has ended it, then raises `sig`, which
// raise() delivers to this thread before it returns: the exit after it is
// reached only when the signal went unheeded.
[[noreturn]] void raise_after_the_front_end(int sig) {
  default_stop_signals();
  // Nothing here may reach the host's bus; the only endpoint refuses.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/vantrel-test-bus", 1);
  Runtime rt(2);
  const net::Endpoint refusing{boost::asio::ip::make_address("127.0.0.1"), 1};
  client::SessionConfig config{
      .server_endpoint = refusing, .peer_id = "peer", .identity_key = std::string(64, '0'), .server_public_key = "00"};
  auto front_end = spawn(rt.strand(), run_front_end(config, client::Endpoints{refusing}, std::nullopt));
  if (!eventually([] { return catches(SIGINT); }, 5s) || ::kill(::getpid(), SIGINT) != 0 ||
      !ends_within(front_end, 10s)) {
    std::fputs("the front end did not end on Ctrl+C\n", stderr);
    std::_Exit(2);
  }
  ::raise(sig);
  std::_Exit(3);
}

// The handlers outlive the front end, which fixes the exit status before it
// stops reading them: a signal while the process winds down ends it at once
// with status 0, neither by its default action nor left unread. In processes
// of their own: the handlers and the status stay for the process's life.
TEST(StatusLoopDeathTest, ASignalAfterTheFrontEndEndsTheProcessAtOnceWithStatusZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    EXPECT_EXIT(raise_after_the_front_end(sig), ::testing::ExitedWithCode(0), "") << sigabbrev_np(sig);
  }
}

}  // namespace
}  // namespace vantrel::cli
