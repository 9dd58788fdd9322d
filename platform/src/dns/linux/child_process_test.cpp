#include "platform/src/dns/linux/child_process.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/block_on.hpp"
#include "common/runtime.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

namespace vantrel::platform {
namespace {

using namespace std::chrono_literals;

struct ChildCase {
  const char* name;
  std::vector<std::string> argv;
  int code;
  int status;
  bool success;
};

void PrintTo(const ChildCase& c, std::ostream* os) { *os << c.name; }

class ChildProcessTest : public ::testing::TestWithParam<ChildCase> {};

TEST_P(ChildProcessTest, OnlyANormalExitWithStatusZeroSucceeds) {
  Runtime rt(2);
  auto exit = block_on(run_child(GetParam().argv, 30s));
  ASSERT_TRUE(exit) << exit.error().full();
  EXPECT_EQ(exit->code, GetParam().code);
  EXPECT_EQ(exit->status, GetParam().status);
  EXPECT_EQ(exit->success(), GetParam().success);
  EXPECT_FALSE(exit->timed_out);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChildProcessTest,
    ::testing::Values(ChildCase{"ExitsZero", {"sh", "-c", "exit 0"}, CLD_EXITED, 0, true},
                      ChildCase{"ExitsNonZero", {"sh", "-c", "exit 3"}, CLD_EXITED, 3, false},
                      ChildCase{"KilledBySignal", {"sh", "-c", "kill -TERM $$"}, CLD_KILLED, SIGTERM, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChildProcess, AProgramNotOnThePathIsTheOsError) {
  Runtime rt(2);
  auto exit = block_on(run_child({"vantrel-no-such-program"}, 30s));
  ASSERT_FALSE(exit);
  EXPECT_EQ(exit.error().chain(), std::vector<std::string>{"No such file or directory"});
}

// The log ignores SIGPIPE for this process; a child must not inherit that,
// or it would write on into a closed pipe instead of ending.
TEST(ChildProcess, AChildStartsWithTheDefaultSignalDispositions) {
  Runtime rt(2);
  const auto previous = std::signal(SIGPIPE, SIG_IGN);
  auto exit = block_on(run_child({"sh", "-c", "kill -PIPE $$; exit 0"}, 30s));
  std::signal(SIGPIPE, previous);
  ASSERT_TRUE(exit) << exit.error().full();
  EXPECT_EQ(exit->code, CLD_KILLED);
  EXPECT_EQ(exit->status, SIGPIPE);
}

// Whether `pid` still runs: a zombie has ended and only waits to be reaped
// (here by init, which the test cannot hurry).
bool running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const auto name_end = stat.rfind(')');  // "pid (name) state ..."
  if (name_end == std::string::npos || name_end + 2 >= stat.size()) return false;
  const char state = stat[name_end + 2];
  return state != 'Z' && state != 'X';
}

// The child leaves a grandchild in its group; the kill on the deadline takes
// both, and the child is reaped.
TEST(ChildProcess, AChildStillRunningAtTheLimitIsKilledWithItsGroupAndReaped) {
  Runtime rt(2);
  testing::TempDir dir;
  const std::string pid_file = dir.file("grandchild");
  const auto started = std::chrono::steady_clock::now();
  auto exit = block_on(run_child({"sh", "-c", "sleep 30 & echo $! > " + pid_file + "; wait"}, 1s));
  ASSERT_TRUE(exit) << exit.error().full();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_TRUE(exit->timed_out);
  EXPECT_EQ(exit->code, CLD_KILLED);
  EXPECT_EQ(exit->status, SIGKILL);
  EXPECT_FALSE(exit->success());
  // Reaped: no child of this process is left, not even a zombie.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  pid_t grandchild = 0;
  std::ifstream(pid_file) >> grandchild;
  ASSERT_GT(grandchild, 0) << "the child had not started its grandchild within the limit";
  EXPECT_TRUE(testing::eventually([&] { return !running(grandchild); }, 5s)) << "the grandchild outlived the kill";
}

// A terminal's Ctrl+C goes to the client's process group; a child leads a
// group of its own and does not get it. Run in a process that leads a new
// group, so that the signal reaches nothing outside the test.
TEST(ChildProcessDeathTest, ASigintToTheParentsGroupDoesNotReachTheChild) {
  static volatile std::sig_atomic_t interrupted = 0;
  EXPECT_EXIT(
      {
        if (::setpgid(0, 0) != 0) std::_Exit(3);
        // A handler, not SIG_IGN: a child starts with the default action either way.
        std::signal(SIGINT, [](int) { interrupted = 1; });
        Runtime rt(2);
        auto exit = block_on(run_child({"sh", "-c", "kill -INT -$PPID && exit 0"}, 30s));
        if (!exit) std::_Exit(3);
        if (!interrupted) std::_Exit(2);  // the group got no SIGINT: nothing was shown
        if (!exit->success()) {
          std::fprintf(stderr, "the child ended with code %d, status %d\n", exit->code, exit->status);
          std::_Exit(1);
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ChildProcess, WaitingForAChildBlocksNoWorkerThread) {
  Runtime rt(1);  // one worker: a blocking wait would stop everything else
  auto side_done = std::make_shared<std::atomic<bool>>(false);
  auto outcome = block_on([&]() -> asio::awaitable<std::pair<bool, bool>> {
    spawn(Runtime::current().strand(), [](std::shared_ptr<std::atomic<bool>> done) -> asio::awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
      co_await t.async_wait(asio::use_awaitable);
      *done = true;
    }(side_done));
    std::vector<std::string> argv{"sh", "-c", "sleep 0.4"};
    auto exit = co_await run_child(std::move(argv), 30s);
    co_return std::pair{exit && exit->success(), side_done->load()};
  }());
  EXPECT_TRUE(outcome.first);
  EXPECT_TRUE(outcome.second) << "another task made no progress while the child ran";
}

}  // namespace
}  // namespace vantrel::platform
