#include "common/test/log_capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace vantrel::log {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

TEST(LogCapture, RecordsTargetLevelMessage) {
  Capture cap;
  constexpr Target t("vantrel_platform::tun");
  t.info("Created TUN interface: {}", "tun3");
  t.debug("d");
  auto r = cap.records();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].message, "Created TUN interface: tun3");
  EXPECT_EQ(r[0].target, "vantrel_platform::tun");
  EXPECT_EQ(r[1].level, Level::Debug);
}

// A wait ends with the record it waits for, logged by another thread while
// it waits, not at its deadline; a count that is not reached ends it there.
TEST(LogCapture, WaitsForTheNthRecordLoggedMeanwhile) {
  Capture cap;
  constexpr Target t("vantrel");
  t.info("ready");
  // The second record is logged once the wait has looked at the records so
  // far, under the capture's lock: it is recorded only once the wait sleeps.
  std::promise<void> looked;
  std::future<void> looked_at = looked.get_future();
  bool first_look = true;
  const auto twice_ready = [&](const std::vector<Record>& records) {
    if (std::exchange(first_look, false)) looked.set_value();
    return std::ranges::count(records, "ready", &Record::message) == 2;
  };
  std::thread logger([&] {
    looked_at.wait();
    t.warn("ready");
  });
  const auto started = steady_clock::now();
  EXPECT_TRUE(cap.wait_until(twice_ready, 10s));
  EXPECT_LT(steady_clock::now() - started, 5s) << "woken by the record, not by the deadline";
  logger.join();
  EXPECT_TRUE(cap.wait_for("ready", 0ms, 2));
  EXPECT_FALSE(cap.wait_for("ready", 50ms, 3));
  EXPECT_FALSE(cap.wait_for("read", 0ms)) << "whole messages only";
  EXPECT_TRUE(
      cap.wait_until([](const std::vector<Record>& r) { return r.size() == 2 && r[1].level == Level::Warn; }, 0ms));
}

TEST(LogCapture, HonoursGivenFilter) {
  Capture cap(*Filter::parse("warn"));
  constexpr Target t("vantrel");
  t.info("hidden");
  t.warn("shown");
  EXPECT_EQ(cap.messages(), std::vector<std::string>{"shown"});
}

// The process's filter (here: none, as before init) is back once a capture
// ends, whichever filter the capture had.
TEST(LogCapture, EndingPutsTheFilterBack) {
  const auto levels = [] {
    std::vector<bool> on;
    for (Level l : {Level::Trace, Level::Debug, Level::Info, Level::Warn, Level::Error}) {
      on.push_back(enabled("vantrel", l));
    }
    return on;
  };
  const std::vector<bool> before = levels();
  struct Case {
    const char* name;
    std::optional<Filter> filter;  // none: the default, every level
    std::vector<bool> during;
  };
  const Case cases[] = {
      {"every level", std::nullopt, {true, true, true, true, true}},
      {"warn", Filter::parse("warn"), {false, false, false, true, true}},
  };
  constexpr Target t("vantrel");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Record> kept;
    {
      std::optional<Capture> cap;
      if (c.filter) {
        cap.emplace(*c.filter);
      } else {
        cap.emplace();
      }
      EXPECT_EQ(levels(), c.during);
      t.error("during");
      kept = cap->records();
    }
    EXPECT_EQ(levels(), before);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].message, "during");
  }
}

}  // namespace
}  // namespace vantrel::log
