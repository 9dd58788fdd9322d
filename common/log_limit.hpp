// Log lines that a peer can make the client write once per packet, bounded.
//
// A LimitedLog writes the first `lines` occurrences of each interval as they
// are and only counts the rest. Once an interval in which some were left out
// is over, one line says how many:
//   ERROR vantrel_platform::tun: TUN write error: Invalid argument     (5 times)
//   ERROR vantrel_platform::tun: TUN write error — 19995 more in 10s not logged
// An interval starts with the first occurrence after the previous one ended.
// The report comes from a timer at the interval's end, so a flood that stops
// is still counted in the log; a LimitedLog that goes away reports at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "common/asio.hpp"
#include "common/log.hpp"

namespace vantrel::log {

struct LogBudget {
  std::size_t lines = 5;  // written per interval
  std::chrono::milliseconds interval = std::chrono::seconds(10);
};

// The counting, apart from the clock and the timer.
class LogWindow {
 public:
  using Clock = std::chrono::steady_clock;
  explicit LogWindow(LogBudget budget) : budget_(budget) {}

  struct Verdict {
    bool write;                // this occurrence is written
    std::size_t left_out = 0;  // the interval before ended with this many left out: report them first
  };
  Verdict admit(Clock::time_point now);
  // The occurrences left out since the last report, now reported.
  std::size_t take_left_out() { return std::exchange(left_out_, 0); }
  // The end of the current interval (only while one is open).
  Clock::time_point interval_end() const { return *start_ + budget_.interval; }
  const LogBudget& budget() const { return budget_; }

 private:
  LogBudget budget_;
  std::optional<Clock::time_point> start_;
  std::size_t written_ = 0;
  std::size_t left_out_ = 0;
};

// One log line under a LogWindow. Thread-safe; the report timer runs on `ex`.
class LimitedLog {
 public:
  // `what` names the line in the report ("TUN write error").
  LimitedLog(const asio::any_io_executor& ex, Target target, Level level, std::string what, LogBudget budget = {});
  ~LimitedLog();
  LimitedLog(LimitedLog&&) noexcept = default;
  LimitedLog& operator=(LimitedLog&&) = delete;

  template <class... A>
  void operator()(fmt::format_string<A...> f, A&&... args) {
    if (enabled(target_.name(), level_) && admit()) target_.log(level_, f, std::forward<A>(args)...);
  }

 private:
  struct State;
  // Whether this occurrence is written; reports an ended interval's count
  // first and arms the report timer when it leaves the first one out.
  bool admit();

  Target target_;
  Level level_;
  std::shared_ptr<State> state_;
};

}  // namespace vantrel::log
