// Bounded waits for tests. A test waits on the event its equipment offers (a
// channel item, a task's end, a log line, a child's output line) and never
// longer than a deadline, so a fault shows as a failed expectation, not as a
// hung suite, and a loaded machine only makes a passing test slower.
//
// The blocking forms run on the current Runtime (block_on) from a test
// thread; the awaitable forms are for code already inside a task.
#pragma once

#include <chrono>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/block_on.hpp"
#include "common/channel.hpp"
#include "common/runtime.hpp"
#include "common/select.hpp"

namespace vantrel::testing {

using namespace std::chrono_literals;

inline constexpr std::chrono::milliseconds kWaitLimit = 5s;

// Whether `source` (anything select() takes: a receiver, a join handle, a
// signal stream) turns ready within `limit`.
template <class S>
asio::awaitable<bool> async_ready_within(S& source, std::chrono::milliseconds limit) {
  Deadline deadline(co_await asio::this_coro::executor, limit);
  co_return co_await select(source, deadline) == 0;
}

// The next item of `rx`, or nullopt when none comes within `limit` (also
// when `rx` is closed and drained).
template <class T>
asio::awaitable<std::optional<T>> async_receive_within(Receiver<T>& rx, std::chrono::milliseconds limit) {
  if (!co_await async_ready_within(rx, limit)) co_return std::nullopt;
  auto item = rx.try_receive();
  if (!item) co_return std::nullopt;
  co_return std::move(*item);
}

template <class S>
bool ready_within(S& source, std::chrono::milliseconds limit = kWaitLimit) {
  return block_on(async_ready_within(source, limit));
}

template <class T>
std::optional<T> receive_within(Receiver<T>& rx, std::chrono::milliseconds limit = kWaitLimit) {
  return block_on(async_receive_within(rx, limit));
}

// Whether `task` ends within `limit`.
template <class T>
bool ends_within(JoinHandle<T>& task, std::chrono::milliseconds limit = kWaitLimit) {
  return ready_within(task, limit);
}

namespace detail {
inline asio::awaitable<void> nothing() { co_return; }
}  // namespace detail

// Whether `strand` runs, within `limit`, everything queued on it before the
// call: each task on it that was woken meanwhile has taken its turn and
// waits again (or has ended). A task whose turn never ends (a loop that goes
// round without ever waiting) keeps it from passing.
inline bool caught_up_within(const asio::any_io_executor& strand, std::chrono::milliseconds limit = kWaitLimit) {
  auto marker = spawn(strand, detail::nothing());
  return ends_within(marker, limit);
}

// Whether `pred` holds within `limit`, asked every few milliseconds. Only for
// state that announces no change: the kernel's tables, /proc, a file another
// process writes. Where the equipment offers an event, wait on that instead.
template <class Pred>
bool eventually(Pred&& pred, std::chrono::milliseconds limit = kWaitLimit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

}  // namespace vantrel::testing
