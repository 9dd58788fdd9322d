// A mutex whose lock() suspends the task instead of blocking its thread.
#pragma once

#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/asio.hpp"
#include "common/wait_queue.hpp"

namespace vantrel {

class AsyncMutex {
  // Core lives behind a shared_ptr held by the mutex and by every Guard, so a Guard that outlives
  // its AsyncMutex still unlocks live state; `locked` and the waiters are touched only under `mu`.
  struct Core {
    std::mutex mu;
    bool locked = false;
    WaitQueue unlocked;
  };

 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(std::shared_ptr<Core> c) : core_(std::move(c)) {}
    Guard(Guard&&) noexcept = default;
    // Assigning over a Guard that holds the lock releases that lock first, so the lock is not
    // leaked.
    Guard& operator=(Guard&& o) noexcept {
      release();
      core_ = std::move(o.core_);
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (!core_) return;
      // Every parked waiter is taken, not just one: each goes back round the loop in lock(), the
      // first to see `locked` false takes it and the rest park again.
      wake_after(core_->mu, [this] {
        core_->locked = false;
        return core_->unlocked.take_all();
      });
      core_.reset();
    }

   private:
    std::shared_ptr<Core> core_;
  };

  AsyncMutex() : core_(std::make_shared<Core>()) {}

  // Waking does not hand the lock over, so another task may take it between the wake and the
  // re-check; hence the loop.
  asio::awaitable<Guard> lock() {
    for (;;) {
      {
        // The block ends before the co_await, so the thread mutex is never held while the task is
        // suspended.
        std::lock_guard l(core_->mu);
        if (!core_->locked) {
          core_->locked = true;
          co_return Guard(core_);
        }
      }
      co_await async_wait_until(core_, &Core::unlocked, [](Core& c) { return !c.locked; }, asio::use_awaitable);
    }
  }

 private:
  std::shared_ptr<Core> core_;
};

// A value guarded by an AsyncMutex.
template <class T>
class AsyncLocked {
 public:
  class Access {
   public:
    Access(AsyncMutex::Guard g, T& v) : guard_(std::move(g)), value_(&v) {}
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    AsyncMutex::Guard guard_;
    T* value_;
  };

  AsyncLocked() = default;
  explicit AsyncLocked(T v) : value_(std::move(v)) {}
  // The Guard moves into the Access, so the value stays locked for as long as the Access lives and
  // unlocks when it is destroyed.
  asio::awaitable<Access> lock() {
    auto g = co_await mutex_.lock();
    co_return Access(std::move(g), value_);
  }

 private:
  AsyncMutex mutex_;
  T value_{};
};

}  // namespace vantrel
