// Test equipment: the log's events recorded instead of written, for tests
// that check what was logged or wait for a line to be.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.hpp"

namespace vantrel::log {

struct Record {
  Level level;
  std::string target;
  std::string message;
};

// While a Capture lives, events are recorded instead of written, with every
// level enabled unless a filter is given; the filter before it comes back
// when it ends. One Capture at a time.
class Capture {
 public:
  Capture();
  explicit Capture(Filter filter);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> records() const;
  // Messages of the records at exactly `level` (any level when nullopt) whose
  // target equals `target` (any target when empty).
  std::vector<std::string> messages(std::optional<Level> level = std::nullopt, std::string_view target = {}) const;
  // Whether any record's message equals `message`.
  bool contains(std::string_view message) const;
  void clear();

  // Waits until `message` has been recorded at least `n` times, or `timeout`
  // has passed; whether it was. Woken by each new record, not by polling.
  bool wait_for(std::string_view message, std::chrono::milliseconds timeout, std::size_t n = 1) const;
  // Waits until `done` holds for the records so far, or `timeout` has
  // passed; whether it did. `done` runs under the capture's lock: it must
  // not log or call this Capture.
  bool wait_until(const std::function<bool(const std::vector<Record>&)>& done, std::chrono::milliseconds timeout) const;

 private:
  void record(Level level, std::string_view target, std::string message);

  mutable std::mutex mu_;
  mutable std::condition_variable recorded_;  // notified after each record
  std::vector<Record> records_;               // guarded by mu_
};

}  // namespace vantrel::log
