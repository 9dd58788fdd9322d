// Which signals the shutdown handlers take over: the rule on stand-in
// signals, then the real three in a process of their own (the handlers stay
// for the process's life) started as under nohup.
#include "cli/src/main/shutdown_signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

namespace vantrel::cli {
namespace {

extern "C" void the_handler(int /*sig*/) {}
extern "C" void someone_elses_handler(int /*sig*/) {}

enum class Action { Default, Ignored, TheHandler, SomeoneElses };

void PrintTo(Action action, std::ostream* os) {
  constexpr const char* kNames[] = {"default", "ignored", "the handler", "someone else's handler"};
  *os << kNames[static_cast<int>(action)];
}

Action action_of(int sig) {
  struct sigaction sa{};
  ::sigaction(sig, nullptr, &sa);
  if (sa.sa_handler == SIG_DFL) return Action::Default;
  if (sa.sa_handler == SIG_IGN) return Action::Ignored;
  return sa.sa_handler == the_handler ? Action::TheHandler : Action::SomeoneElses;
}

void set_action(int sig, Action action) {
  struct sigaction sa{};
  switch (action) {
    case Action::Default: sa.sa_handler = SIG_DFL; break;
    case Action::Ignored: sa.sa_handler = SIG_IGN; break;
    case Action::TheHandler: sa.sa_handler = the_handler; break;
    case Action::SomeoneElses: sa.sa_handler = someone_elses_handler; break;
  }
  ::sigaction(sig, &sa, nullptr);
}

TEST(ShutdownSignals, HandlersGoInOnlyOverTheDefaultAndAllOrNone) {
  using enum Action;
  struct Case {
    const char* name;
    std::vector<std::pair<int, Action>> before;  // in the order given to the installation
    std::vector<Action> after;
    std::string error;  // none when empty
  };
  // Stand-ins for the three; the system refuses any handler of SIGKILL.
  const Case cases[] = {
      {"default", {{SIGUSR1, Default}, {SIGUSR2, Default}}, {TheHandler, TheHandler}, ""},
      {"ignored", {{SIGUSR1, Ignored}, {SIGUSR2, Default}}, {Ignored, TheHandler}, ""},
      {"caught by another handler", {{SIGUSR1, SomeoneElses}, {SIGUSR2, Default}}, {SomeoneElses, TheHandler}, ""},
      {"refused: each gets its old action back",
       {{SIGUSR1, Default}, {SIGUSR2, Ignored}, {SIGWINCH, Default}, {SIGKILL, Default}},
       {Default, Ignored, Default, Default},
       "install handler of SIGKILL: Invalid argument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> signals;
    for (const auto& [sig, action] : c.before) {
      if (sig != SIGKILL) set_action(sig, action);
      signals.push_back(sig);
    }
    auto installed = install_over_default(signals, the_handler);
    EXPECT_EQ(installed ? "" : installed.error().full(), c.error);
    for (std::size_t i = 0; i < signals.size(); ++i) {
      EXPECT_EQ(action_of(signals[i]), c.after[i]) << sigabbrev_np(signals[i]);
      if (signals[i] != SIGKILL) set_action(signals[i], Default);
    }
  }
}

// Started as under nohup: SIGHUP stays ignored, so its waiter never sees it,
// while SIGTERM still comes through. Prints what the waiter got first.
[[noreturn]] void report_first_signal_under_nohup() {
  set_action(SIGHUP, Action::Ignored);
  set_action(SIGTERM, Action::Default);
  asio::io_context io;
  int first = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto signals = ShutdownSignals::open(co_await asio::this_coro::executor);
        if (!signals) {
          std::fprintf(stderr, "open: %s\n", signals.error().full().c_str());
          std::exit(1);
        }
        // raise() delivers to this thread before it returns.
        ::raise(SIGHUP);
        ::raise(SIGTERM);
        first = co_await signals->next();
      },
      asio::detached);
  io.run();
  std::fprintf(stderr, "first signal: SIG%s; SIGHUP %s\n", sigabbrev_np(first),
               action_of(SIGHUP) == Action::Ignored ? "ignored" : "not ignored");
  std::exit(0);
}

TEST(ShutdownSignalsDeathTest, ASignalIgnoredAtStartStaysIgnoredAndItsWaiterNeverSeesIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(report_first_signal_under_nohup(), ::testing::ExitedWithCode(0), "first signal: SIGTERM; SIGHUP ignored");
}

const char* action_name(int sig) {
  constexpr const char* kNames[] = {"default", "ignored", "the handler", "someone else's handler"};
  return kNames[static_cast<int>(action_of(sig))];
}

// The handlers in from the start, as main installs them, and then no
// descriptor left for the waiter. Prints what open() said and the actions
// the signals have afterwards, unless a signal ends the process first.
[[noreturn]] void fail_to_open_a_waiter(bool signal_queued) {
  set_action(SIGINT, Action::Default);
  set_action(SIGTERM, Action::Default);
  set_action(SIGHUP, Action::Ignored);
  if (auto installed = ShutdownSignals::install(); !installed) {
    std::fprintf(stderr, "install: %s\n", installed.error().full().c_str());
    std::exit(1);
  }
  if (signal_queued) ::raise(SIGTERM);
  asio::io_context io;
  // The reactor's own descriptors, before there are none.
  const asio::posix::stream_descriptor reactor_made(io);
  const rlimit few{64, 64};
  ::setrlimit(RLIMIT_NOFILE, &few);
  std::vector<int> taken;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) taken.push_back(fd);
  auto signals = ShutdownSignals::open(io.get_executor());
  // The sanitizers' exit wants descriptors of its own.
  for (const int fd : taken) ::close(fd);
  std::fprintf(stderr, "open: %s; SIGINT %s, SIGTERM %s, SIGHUP %s\n",
               signals ? "a waiter" : signals.error().full().c_str(), action_name(SIGINT), action_name(SIGTERM),
               action_name(SIGHUP));
  std::exit(0);
}

// Handlers without a waiter would swallow every signal for the rest of the
// run: they go, and a signal they queued takes its default action after all.
TEST(ShutdownSignalsDeathTest, WithoutAWaiterTheHandlersGoAndAQueuedSignalTakesItsDefaultAction) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(fail_to_open_a_waiter(false), ::testing::ExitedWithCode(0),
              "open: duplicate signal pipe: Too many open files; SIGINT default, SIGTERM default, SIGHUP ignored");
  EXPECT_EXIT(fail_to_open_a_waiter(true), ::testing::KilledBySignal(SIGTERM), "");
}

}  // namespace
}  // namespace vantrel::cli
