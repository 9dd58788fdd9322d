#include "common/log_limit.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "common/runtime.hpp"
#include "common/test/log_capture.hpp"

namespace vantrel::log {
namespace {

using namespace std::chrono_literals;

TEST(LogWindow, WritesTheFirstLinesOfEachIntervalAndCountsTheRest) {
  struct Step {
    std::chrono::milliseconds at;
    bool write;
    std::size_t left_out;  // reported before this occurrence
  };
  const Step steps[] = {
      {0ms, true, 0},
      {1ms, true, 0},
      {2ms, false, 0},
      {9'999ms, false, 0},
      // The interval is over: its two left out are reported, a new one starts.
      {10'000ms, true, 2},
      {10'001ms, true, 0},
      {10'002ms, false, 0},
      // A quiet spell: the next occurrence opens an interval of its own.
      {60'000ms, true, 1},
      {60'001ms, true, 0},
      {70'001ms, true, 0},
  };
  LogWindow window({.lines = 2, .interval = 10s});
  const auto t0 = LogWindow::Clock::time_point{} + 1h;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at.count());
    const LogWindow::Verdict v = window.admit(t0 + s.at);
    EXPECT_EQ(v.write, s.write);
    EXPECT_EQ(v.left_out, s.left_out);
  }
  EXPECT_EQ(window.take_left_out(), 0u);
}

// What a flood of one line leaves in the log: the first lines as they are,
// then the count of the rest once the interval is over, whether or not more
// come; and the count of an interval cut short when the log goes away.
TEST(LimitedLog, AFloodLeavesItsFirstLinesAndOneCountPerInterval) {
  Runtime rt(1);
  Capture cap;
  constexpr Target kTarget("vantrel_test");
  auto lines = [&] { return cap.messages(Level::Error, "vantrel_test"); };
  {
    LimitedLog limited(rt.strand(), kTarget, Level::Error, "Write error", {.lines = 3, .interval = 300ms});
    for (int i = 0; i < 1000; ++i) limited("Write error: packet {}", i);
    EXPECT_EQ(lines(),
              (std::vector<std::string>{"Write error: packet 0", "Write error: packet 1", "Write error: packet 2"}));
    // The flood has stopped; the count comes all the same.
    ASSERT_TRUE(cap.wait_for("Write error — 997 more in 300ms not logged", 5s)) << ::testing::PrintToString(lines());
    EXPECT_EQ(lines().size(), 4u);

    // A new interval writes its first lines again; two left out of it are
    // reported when the log goes away before the interval ends.
    for (int i = 0; i < 5; ++i) limited("Write error: again {}", i);
  }
  const std::vector<std::string> all = lines();
  ASSERT_GE(all.size(), 4u);
  const std::vector<std::string> tail(all.begin() + 4, all.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"Write error: again 0", "Write error: again 1", "Write error: again 2",
                                            "Write error — 2 more in 300ms not logged"}));
}

// The report timer is late (here it never runs): the next occurrence after
// the interval reports its count before the line that opens the next one.
TEST(LimitedLog, AnEndedIntervalsCountComesBeforeTheNextIntervalsFirstLine) {
  asio::io_context never_run;
  Capture cap;
  constexpr Target kTarget("vantrel_test");
  LimitedLog limited(never_run.get_executor(), kTarget, Level::Error, "Write error", {.lines = 1, .interval = 300ms});
  for (int i = 0; i < 3; ++i) limited("Write error: packet {}", i);
  std::this_thread::sleep_for(400ms);
  limited("Write error: later");
  EXPECT_EQ(cap.messages(Level::Error, "vantrel_test"),
            (std::vector<std::string>{"Write error: packet 0", "Write error — 2 more in 300ms not logged",
                                      "Write error: later"}));
}

TEST(LimitedLog, ALineTheFilterHidesIsNeitherWrittenNorCounted) {
  Runtime rt(1);
  Capture cap(*Filter::parse("error"));
  constexpr Target kTarget("vantrel_test");
  {
    LimitedLog limited(rt.strand(), kTarget, Level::Warn, "Refused", {.lines = 1, .interval = 10s});
    for (int i = 0; i < 10; ++i) limited("Refused: {}", i);
  }
  EXPECT_EQ(cap.records().size(), 0u);
}

}  // namespace
}  // namespace vantrel::log
