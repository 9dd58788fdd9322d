/*
 * Tests how a spawned task's end is reported. spawn's join handle yields a value only for a normal
 * return. An exception other than cancellation is logged at ERROR under the vantrel::runtime
 * target with its text, while a return or an abort logs nothing. spawn_detached logs the same way.
 */
#include "common/runtime.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "common/block_on.hpp"
#include "common/test/log_capture.hpp"
#include "tests/support/wait.hpp"

namespace vantrel {
namespace {

constexpr std::string_view kTarget = "vantrel::runtime";

// A task that dies of an exception would otherwise vanish without a trace:
// its end is logged with the exception's text. Cancellation is how owners
// stop their tasks, so it is expected and never logged.
TEST(SpawnTest, ATaskEndedByAnExceptionIsLoggedAndCancellationIsNot) {
  Runtime rt;
  log::Capture cap;
  struct Case {
    const char* name;
    // The body takes a receiver so the cancelled case has a channel to wait on that never yields.
    std::function<asio::awaitable<void>(Receiver<Unit>&)> body;
    bool abort;  // cancelled while it waits
    std::vector<std::string> logged;
  };
  const Case cases[] = {
      {"returns", [](Receiver<Unit>&) -> asio::awaitable<void> { co_return; }, false, {}},
      {"cancelled while waiting",
       [](Receiver<Unit>& never) -> asio::awaitable<void> { co_await never.receive(); },
       true,
       {}},
      {"throws a std::exception",
       [](Receiver<Unit>&) -> asio::awaitable<void> {
         // The co_return after the throw makes the lambda a coroutine, so the exception is thrown
         // inside the task rather than when the body is called.
         throw std::runtime_error("disk on fire");
         co_return;
       },
       false,
       {"Task ended by an exception: disk on fire"}},
      {"throws an I/O error that is no cancellation",
       [](Receiver<Unit>&) -> asio::awaitable<void> {
         // The expected text is the code's message alone, without the source location that what()
         // would add.
         throw boost::system::system_error(asio::error::connection_reset);
         co_return;
       },
       false,
       {"Task ended by an exception: Connection reset by peer"}},
      {"throws something else",
       [](Receiver<Unit>&) -> asio::awaitable<void> {
         // A thrown int is no std::exception, so it is logged as "unknown exception".
         throw 42;
         co_return;
       },
       false,
       {"Task ended by an exception: unknown exception"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cap.clear();
    // keep holds the sender open, so the waiting receive never ends by closure and that task can
    // end only through the abort.
    auto [keep, never] = channel<Unit>(1);
    auto task = spawn(rt.strand(), c.body(never));
    if (c.abort) task.abort();
    ASSERT_TRUE(testing::ends_within(task));
    const auto ended = block_on(task.join());
    // Only a normal return sends a value: a throwing task never sends, and an aborted task is
    // cancelled first.
    EXPECT_EQ(ended.has_value(), c.logged.empty() && !c.abort);
    EXPECT_EQ(cap.messages(log::Level::Error, kTarget), c.logged);
  }
}

TEST(SpawnTest, ADetachedTaskEndedByAnExceptionIsLogged) {
  Runtime rt;
  log::Capture cap;
  spawn_detached([]() -> asio::awaitable<void> {
    throw std::runtime_error("lost the bus");
    co_return;
  }());
  // The detached task may run on a worker thread, so the test waits for its line instead of
  // checking at once.
  EXPECT_TRUE(cap.wait_for("Task ended by an exception: lost the bus", testing::kWaitLimit));
  // Filtering by target at every level also shows that nothing else was logged under it.
  EXPECT_EQ(cap.messages(std::nullopt, kTarget), std::vector<std::string>{"Task ended by an exception: lost the bus"});
}

}  // namespace
}  // namespace vantrel
