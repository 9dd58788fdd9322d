/*
 * Records log events in memory for tests. The installed sink appends each event under the mutex
 * and then wakes every waiter. Readers copy the records under the same lock, and waits recheck
 * their condition on each wake.
 */
#include "common/test/log_capture.hpp"

#include <utility>

namespace vantrel::log {

// The "trace" filter enables every level.
Capture::Capture() : Capture(*Filter::parse("trace")) {}

Capture::Capture(Filter filter) {
  // The sink captures this, so the destructor must remove it before the object goes away.
  install_record_sink(
      [this](Level level, std::string_view target, std::string message) { record(level, target, std::move(message)); },
      std::move(filter));
}

// Once the sink is out, no call of it is left running on this object.
Capture::~Capture() { remove_record_sink(); }

void Capture::record(Level level, std::string_view target, std::string message) {
  {
    std::lock_guard lock(mu_);
    records_.push_back({level, std::string(target), std::move(message)});
  }
  // Notifies after the lock is released, so a woken waiter can take it at once.
  recorded_.notify_all();
}

std::vector<Record> Capture::records() const {
  std::lock_guard lock(mu_);
  return records_;
}

std::vector<std::string> Capture::messages(std::optional<Level> level, std::string_view target) const {
  std::vector<std::string> out;
  // records() returns a copy, so filtering runs without holding the lock.
  for (auto& r : records()) {
    if (level && r.level != *level) continue;
    if (!target.empty() && r.target != target) continue;
    out.push_back(r.message);
  }
  return out;
}

bool Capture::contains(std::string_view message) const {
  for (auto& r : records()) {
    if (r.message == message) return true;
  }
  return false;
}

void Capture::clear() {
  std::lock_guard lock(mu_);
  records_.clear();
}

bool Capture::wait_for(std::string_view message, std::chrono::milliseconds timeout, std::size_t n) const {
  return wait_until(
      [&](const std::vector<Record>& records) {
        std::size_t seen = 0;
        // Counts whole-message matches only; an n of 0 is met at once.
        for (const auto& r : records) seen += r.message == message;
        return seen >= n;
      },
      timeout);
}

bool Capture::wait_until(const std::function<bool(const std::vector<Record>&)>& done,
                         std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The predicate form rechecks on every wake, spurious ones included. At timeout it returns the
  // predicate's result, so a condition already true passes even with 0ms.
  return recorded_.wait_for(lock, timeout, [&] { return done(records_); });
}

}  // namespace vantrel::log
