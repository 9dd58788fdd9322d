// The resume watcher against a private dbus-daemon with a fake logind that
// emits PrepareForSleep on demand. DBUS_SYSTEM_BUS_ADDRESS points at it (or
// at a missing socket) before the runtime exists.
#include "client/src/resume/resume_watcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/runtime.hpp"
#include "common/test/log_capture.hpp"
#include "tests/dbus/private_bus.hpp"
#include "tests/support/wait.hpp"

namespace vantrel::client {
namespace {

using namespace std::chrono_literals;
using LogLine = std::pair<log::Level, std::string>;

constexpr const char* kTarget = "vantrel_client::resume";
const std::string kWatching = "Watching for system resume events via login1 PrepareForSleep...";
const std::string kResumed = "System resume detected (PrepareForSleep before=false)";

struct Signal {
  std::string signature;
  std::vector<std::string> args;
};
const Signal kSleep{"b", {"true"}};
const Signal kWake{"b", {"false"}};

enum class Next { Message, Closed, Nothing };

class ResumeWatcherTest : public ::testing::Test {
 protected:
  ResumeWatcherTest() { testing::use_as_system_bus("unix:path=" + scratch.file("no-bus")); }

  // Call before starting the watcher.
  void use_login1() {
    bus.emplace();
    bus->use_as_system_bus();
    testing::FakeServiceOptions options;
    options.login1 = true;
    login.emplace(*bus, std::move(options));
  }

  // The task body on a strand of its own, with a handle that tells its end.
  JoinHandle<Unit> start_task() {
    rt.emplace(2);
    auto [tx, rx] = channel<Unit>(1);
    resume_rx = std::move(rx);
    return spawn(rt->strand(), resume_watcher_task(std::move(tx)));
  }

  void start_detached() {
    rt.emplace(2);
    auto [tx, rx] = channel<Unit>(1);
    resume_rx = std::move(rx);
    spawn_resume_watcher(std::move(tx));
  }

  void emit(const Signal& s) { login->emit("PrepareForSleep", s.signature, s.args); }

  // What the watcher logged, in order.
  std::vector<LogLine> lines() const {
    std::vector<LogLine> out;
    for (const auto& r : cap.records()) {
      if (r.target == kTarget) out.emplace_back(r.level, r.message);
    }
    return out;
  }

  static std::size_t count(const std::vector<log::Record>& records, const std::string& message) {
    const auto by_watcher = [&](const log::Record& r) { return r.target == kTarget && r.message == message; };
    return static_cast<std::size_t>(std::ranges::count_if(records, by_watcher));
  }
  std::size_t count(const std::string& message) const { return count(cap.records(), message); }

  // Waits until the watcher has logged `message` at least `n` times.
  bool logged(const std::string& message, std::size_t n = 1, std::chrono::milliseconds patience = 10s) const {
    return cap.wait_until([&](const std::vector<log::Record>& records) { return count(records, message) >= n; },
                          patience);
  }

  Next next(std::chrono::milliseconds patience = 10s) {
    if (!testing::ready_within(resume_rx, patience)) return Next::Nothing;
    return resume_rx.try_receive() ? Next::Message : Next::Closed;
  }

  static bool ended(JoinHandle<Unit>& task, std::chrono::milliseconds patience = 10s) {
    return testing::ends_within(task, patience);
  }

  log::Capture cap;
  testing::TempDir scratch;
  std::optional<testing::PrivateBus> bus;
  std::optional<testing::FakeBusService> login;
  Receiver<Unit> resume_rx;
  std::optional<Runtime> rt;  // first to go: it cancels the watcher
};

struct WakeCase {
  const char* name;
  std::vector<Signal> signals;
  std::size_t messages;
};

void PrintTo(const WakeCase& c, std::ostream* os) { *os << c.name; }

class ResumeSignalsTest : public ResumeWatcherTest, public ::testing::WithParamInterface<WakeCase> {};

TEST_P(ResumeSignalsTest, EveryFalseArgumentSendsExactlyOneMessage) {
  use_login1();
  start_detached();
  ASSERT_TRUE(logged(kWatching));
  for (const Signal& s : GetParam().signals) emit(s);

  for (std::size_t i = 0; i < GetParam().messages; ++i) ASSERT_EQ(next(), Next::Message) << "message " << i;
  // Every signal has been taken by now (the last one is a wake-up): once the
  // bus is gone the channel must close with nothing more queued.
  bus->stop();
  EXPECT_EQ(next(), Next::Closed);

  std::vector<LogLine> expected = {{log::Level::Debug, kWatching}};
  for (std::size_t i = 0; i < GetParam().messages; ++i) expected.emplace_back(log::Level::Debug, kResumed);
  EXPECT_EQ(lines(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResumeSignalsTest,
    ::testing::Values(WakeCase{"SuspendThenResume", {kSleep, kWake}, 1}, WakeCase{"ResumeWithoutSuspend", {kWake}, 1},
                      WakeCase{"UndecodableBodiesAreSkipped", {{"s", {"false"}}, {"bb", {"false", "false"}}, kWake}, 1},
                      WakeCase{"NoPairingOrDebouncing", {kSleep, kWake, kWake, kSleep, kWake}, 3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ResumeWatcherTest, WithoutABusOneWarningCarriesTheWholeErrorAndTheChannelCloses) {
  const std::string address = "unix:path=" + scratch.file("no-bus");
  auto task = start_task();
  ASSERT_TRUE(ended(task));
  EXPECT_TRUE(resume_rx.closed());
  EXPECT_EQ(lines(), (std::vector<LogLine>{{log::Level::Warn, "Resume watcher exited: Cannot connect to " + address +
                                                                  ": No such file or directory"}}));
}

TEST_F(ResumeWatcherTest, ABurstOfWakeUpsIsDeliveredInTurnWithoutReadingAhead) {
  use_login1();
  auto task = start_task();
  ASSERT_TRUE(logged(kWatching));
  emit(kWake);
  emit(kWake);
  emit(kWake);

  // The first message fills the channel; the second wake-up is logged and
  // then waits for room, and the third signal stays unread meanwhile.
  ASSERT_TRUE(logged(kResumed, 2));
  EXPECT_FALSE(logged(kResumed, 3, 300ms)) << "the third signal was read ahead";
  EXPECT_EQ(count(kResumed), 2u);
  EXPECT_FALSE(task.ready());

  ASSERT_EQ(next(), Next::Message);
  ASSERT_TRUE(logged(kResumed, 3));
  ASSERT_EQ(next(), Next::Message);
  ASSERT_EQ(next(), Next::Message);
  EXPECT_EQ(next(200ms), Next::Nothing);
  EXPECT_FALSE(task.ready());
}

TEST_F(ResumeWatcherTest, LosingTheBusEndsTheWatcherSilently) {
  use_login1();
  auto task = start_task();
  ASSERT_TRUE(logged(kWatching));
  bus->stop();
  ASSERT_TRUE(ended(task));
  EXPECT_TRUE(resume_rx.closed());
  EXPECT_EQ(lines(), (std::vector<LogLine>{{log::Level::Debug, kWatching}}));
}

TEST_F(ResumeWatcherTest, AfterTheSessionHasGoneTheNextWakeUpEndsTheWatcherQuietly) {
  use_login1();
  auto task = start_task();
  ASSERT_TRUE(logged(kWatching));
  resume_rx.reset();

  emit(kSleep);
  EXPECT_FALSE(ended(task, 300ms)) << "the watcher ended before a wake-up had to be sent";
  emit(kWake);
  ASSERT_TRUE(ended(task));
  EXPECT_EQ(lines(), (std::vector<LogLine>{{log::Level::Debug, kWatching}, {log::Level::Debug, kResumed}}));
}

}  // namespace
}  // namespace vantrel::client
