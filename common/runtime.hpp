// The shared runtime: a pool of worker threads running every task, and a
// blocking pool for calls that may block (name resolution).
//
// Each spawned task gets a strand of its own, so a task's handlers never run
// concurrently with each other even on the multi-threaded pool.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/channel.hpp"

namespace vantrel {

class Runtime {
 public:
  // All workers share one io_context, so every hand-over between tasks on
  // different strands can wake another thread. Through the tunnel, one
  // worker carries the packets with the least CPU per byte and the shortest
  // round trip: a hand-over between the data path's tasks is then a post to
  // the same thread's queue, never a wake-up of another thread.
  static constexpr unsigned kDefaultWorkers = 1;

  explicit Runtime(unsigned workers = kDefaultWorkers, unsigned blocking_threads = 8);
  // Stops the workers and destroys every task still pending.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context() { return ctx_; }
  // A new strand on the worker pool.
  asio::any_io_executor strand() { return asio::make_strand(ctx_); }
  asio::thread_pool& blocking() { return blocking_; }

  // Stops the workers, joins them and runs every handler that is ready; a
  // task still waiting after that is never resumed (the destructor destroys
  // it).
  void shutdown();

  // The runtime of this process (the most recently created one).
  static Runtime& current();

 private:
  asio::io_context ctx_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::vector<std::thread> threads_;
  asio::thread_pool blocking_;
  bool stopped_ = false;
};

// A spawned task's result, as a select source. The task ends abnormally
// (nullopt from join) when it threw or was cancelled.
template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  JoinHandle(Receiver<T> rx, std::shared_ptr<asio::cancellation_signal> sig, asio::any_io_executor ex)
      : rx_(std::move(rx)), cancel_(std::move(sig)), ex_(std::move(ex)) {}

  bool ready() const { return rx_.ready(); }
  Arm arm() const { return rx_.arm(); }
  template <class Token>
  auto async_wait_ready(Token&& token) {
    return rx_.async_wait_ready(std::forward<Token>(token));
  }
  asio::awaitable<std::optional<T>> join() { co_return co_await rx_.receive(); }

  // Asks the task to stop at its next wait; join() to wait for its end.
  void abort() {
    if (cancel_) asio::post(ex_, [s = cancel_] { s->emit(asio::cancellation_type::terminal); });
  }
  explicit operator bool() const { return static_cast<bool>(rx_); }

 private:
  Receiver<T> rx_;
  std::shared_ptr<asio::cancellation_signal> cancel_;
  asio::any_io_executor ex_;
};

namespace detail {
template <class T>
using task_value_t = std::conditional_t<std::is_void_v<T>, Unit, T>;
// The end of a spawned task by `e`: an exception other than cancellation
// is logged (ERROR, target vantrel::runtime, its text), since nothing else
// would show it. Nothing for a null `e` or for cancellation.
void report_task_exception(const std::exception_ptr& e);
}  // namespace detail

// Spawns `task` on `ex` (give it a strand) and returns its join handle. A
// task that ends by an exception other than cancellation is logged.
template <class T>
JoinHandle<detail::task_value_t<T>> spawn(asio::any_io_executor ex, asio::awaitable<T> task) {
  using V = detail::task_value_t<T>;
  auto [tx, rx] = channel<V>(1);
  auto sig = std::make_shared<asio::cancellation_signal>();
  // The handler keeps the signal alive for as long as the task can see it.
  auto done = [tx = std::move(tx), keep = sig](std::exception_ptr e, auto&&... v) mutable {
    if (e) return detail::report_task_exception(e);
    if constexpr (std::is_void_v<T>) {
      (void)tx.try_send(Unit{});
    } else {
      (void)tx.try_send(std::move(v)...);
    }
  };
  asio::co_spawn(ex, std::move(task), asio::bind_cancellation_slot(sig->slot(), std::move(done)));
  return JoinHandle<V>(std::move(rx), std::move(sig), std::move(ex));
}

// Spawns `task` on a new strand of the current runtime, detached. A task
// that ends by an exception other than cancellation is logged.
void spawn_detached(asio::awaitable<void> task);

// Runs `fn` on the blocking pool; the caller may be abandoned meanwhile, and
// the result is then discarded where it lands.
template <class F>
asio::awaitable<std::invoke_result_t<F>> spawn_blocking(F fn) {
  using R = std::invoke_result_t<F>;
  auto [tx, rx] = channel<R>(1);
  asio::post(Runtime::current().blocking(),
             [fn = std::move(fn), tx = std::move(tx)]() mutable { (void)tx.try_send(fn()); });
  auto r = co_await rx.receive();
  co_return std::move(*r);
}

}  // namespace vantrel
