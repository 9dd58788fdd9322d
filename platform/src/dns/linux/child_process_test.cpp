#include "platform/src/dns/linux/child_process.hpp"

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <memory>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/block_on.hpp"
#include "common/runtime.hpp"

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

TEST(ChildProcess, AChildStillRunningAtTheLimitIsKilledAndReaped) {
  Runtime rt(2);
  const auto started = std::chrono::steady_clock::now();
  auto exit = block_on(run_child({"sh", "-c", "exec sleep 30"}, 200ms));
  ASSERT_TRUE(exit) << exit.error().full();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_TRUE(exit->timed_out);
  EXPECT_EQ(exit->code, CLD_KILLED);
  EXPECT_EQ(exit->status, SIGKILL);
  EXPECT_FALSE(exit->success());
  // Reaped: no child of this process is left, not even a zombie.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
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
