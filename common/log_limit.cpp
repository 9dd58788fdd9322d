#include "common/log_limit.hpp"

#include <mutex>

#include <boost/asio/steady_timer.hpp>

namespace vantrel::log {

LogWindow::Verdict LogWindow::admit(Clock::time_point now) {
  Verdict v{};
  if (!start_ || now >= interval_end()) {
    v.left_out = take_left_out();
    start_ = now;
    written_ = 0;
  }
  v.write = written_ < budget_.lines;
  if (v.write) {
    ++written_;
  } else {
    ++left_out_;
  }
  return v;
}

struct LimitedLog::State {
  State(const asio::any_io_executor& ex, Target t, Level l, std::string w, LogBudget b)
      : target(t), level(l), what(std::move(w)), window(b), timer(ex) {}

  // Writes the report of `n` left out, if any.
  void report(std::size_t n) const {
    if (n == 0) return;
    const auto ms = window.budget().interval.count();
    const std::string interval = ms % 1000 == 0 ? fmt::format("{}s", ms / 1000) : fmt::format("{}ms", ms);
    target.log(level, "{} — {} more in {} not logged", what, n, interval);
  }

  const Target target;
  const Level level;
  const std::string what;
  std::mutex mu;  // guards the window and the timer's arming
  LogWindow window;
  asio::steady_timer timer;
  bool armed = false;
};

LimitedLog::LimitedLog(const asio::any_io_executor& ex, Target target, Level level, std::string what, LogBudget budget)
    : target_(target), level_(level), state_(std::make_shared<State>(ex, target, level, std::move(what), budget)) {}

LimitedLog::~LimitedLog() {
  if (!state_) return;  // moved from
  const std::lock_guard lock(state_->mu);
  state_->report(state_->window.take_left_out());
  state_->timer.cancel();
}

bool LimitedLog::admit() {
  const std::lock_guard lock(state_->mu);
  const LogWindow::Verdict v = state_->window.admit(LogWindow::Clock::now());
  state_->report(v.left_out);
  if (!v.write && !state_->armed) {
    state_->armed = true;
    state_->timer.expires_at(state_->window.interval_end());
    // The handler keeps the state alive until it has run (or the runtime has
    // dropped it); a cancelled wait reports nothing: the destructor has.
    state_->timer.async_wait([state = state_](const boost::system::error_code& ec) {
      const std::lock_guard lock(state->mu);
      state->armed = false;
      if (!ec) state->report(state->window.take_left_out());
    });
  }
  return v.write;
}

}  // namespace vantrel::log
