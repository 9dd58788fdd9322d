// Waiting on several sources at once without losing an item.
//
// A source offers ready() and async_wait_ready(token); waiting for readiness
// never consumes. select() returns the index of one ready source; when
// several are ready it starts its scan at a random index each time, so no
// source starves another. The caller then takes from the chosen source.
#pragma once

#include <array>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <random>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/cancel.hpp"
#include "common/channel.hpp"

namespace vantrel {

namespace detail {
std::size_t random_index(std::size_t n);
}  // namespace detail

// A periodic timer as a select source. Its first tick is taken at creation,
// so the first ready() falls one period later; ticks that fell due while
// nobody looked are delivered one after another.
class Interval {
 public:
  using clock = std::chrono::steady_clock;
  Interval(const asio::any_io_executor& ex, clock::duration period)
      : timer_(ex), period_(period), next_(clock::now() + period) {}

  bool ready() const { return clock::now() >= next_; }
  void consume() { next_ += period_; }

  template <class Token>
  auto async_wait_ready(Token&& token) {
    timer_.expires_at(next_);
    return timer_.async_wait(std::forward<Token>(token));
  }

  // Waits for the next tick and takes it.
  asio::awaitable<void> tick() {
    if (!ready()) {
      co_await async_wait_ready(asio::as_tuple(asio::use_awaitable));
      throw_if_cancelled(co_await asio::this_coro::cancellation_state);
    }
    consume();
  }

 private:
  asio::steady_timer timer_;
  clock::duration period_;
  clock::time_point next_;
};

// A point in time as a select source.
class Deadline {
 public:
  using clock = std::chrono::steady_clock;
  Deadline(const asio::any_io_executor& ex, clock::duration after) : timer_(ex), at_(clock::now() + after) {}
  bool ready() const { return clock::now() >= at_; }
  template <class Token>
  auto async_wait_ready(Token&& token) {
    timer_.expires_at(at_);
    return timer_.async_wait(std::forward<Token>(token));
  }

 private:
  asio::steady_timer timer_;
  clock::time_point at_;
};

// A receiver that takes part in a select only while it can yield an item:
// once closed, it is left out of every wait.
template <class T>
struct ItemsOf {
  Receiver<T>& rx;
  bool ready() const { return rx.has_item(); }
  Arm arm() const { return rx.arm_item(); }
  template <class Token>
  auto async_wait_ready(Token&& token) {
    return rx.async_wait_item(std::forward<Token>(token));
  }
};

// A source whose readiness lives behind a channel's lock: a wait on such
// sources alone needs no timer or group of operations.
template <class S>
concept Armable = requires(const S& s) {
  { s.arm() } -> std::same_as<Arm>;
};

// Waits until one of `sources` is ready and returns its index. The sources
// are borrowed, never taken: callers await the select at once, so even a
// temporary source (ItemsOf{rx}) outlives it.
template <class... S>
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters)
asio::awaitable<std::size_t> select(S&&... sources) {
  constexpr std::size_t n = sizeof...(S);
  static_assert(n > 0);
  for (;;) {
    const std::array<bool, n> ready = {sources.ready()...};
    const std::size_t start = detail::random_index(n);
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t k = (start + i) % n;
      if (ready[k]) co_return k;
    }
    if constexpr ((Armable<std::remove_cvref_t<S>> && ...)) {
      // One wake-up, one trip through the runtime's queue. The arms are a
      // named local: g++ 12 destroys a braced temporary inside a co_await
      // expression twice.
      std::array<Arm, n> arms{sources.arm()...};
      co_await async_wait_any(std::move(arms), asio::as_tuple(asio::use_awaitable));
    } else {
      // Each wait is bound to this task's executor: without it the group's
      // handlers have none, so the waits would park on (and later complete
      // through) the system executor, beyond the reach of the runtime that
      // owns the task.
      const asio::any_io_executor ex = co_await asio::this_coro::executor;
      auto token = asio::bind_executor(ex, asio::deferred);
      co_await asio::experimental::make_parallel_group(sources.async_wait_ready(token)...)
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    }
    throw_if_cancelled(co_await asio::this_coro::cancellation_state);
  }
}

}  // namespace vantrel
