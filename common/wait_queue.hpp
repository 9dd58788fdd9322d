// Parking of asynchronous waiters behind a mutex-protected condition.
//
// The building block of our channels and async mutex: an operation checks
// its condition under the owner's mutex and either completes at once or
// parks its handler here. A state change wakes every parked waiter, each of
// which re-checks. Parked waits honour per-operation cancellation, so a
// waiter can be abandoned (by a select or a timeout) without losing anything:
// waiting never consumes.
//
// Parked handlers are also registered with their execution context, so that
// destroying the runtime destroys the tasks waiting here (running their
// destructors) instead of leaking them.
//
// A wait on several queues at once (async_wait_any, behind select) parks one
// arm on each queue; the first arm woken completes the wait and takes the
// other arms off their queues in place, so a wake-up costs one trip through
// the runtime's queue whatever the number of sources.
#pragma once

#include <array>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/system_executor.hpp>

#include "common/asio.hpp"

namespace vantrel {

namespace detail {
class WaitService;
class AnyWait;

// Woken in place of a handler: the shared state of a wait on several queues.
class WakeTarget {
 public:
  virtual ~WakeTarget() = default;
  // Called outside every queue's mutex.
  virtual void wake(boost::system::error_code ec) = 0;
};
}  // namespace detail

// A parked completion handler with the executor it must complete on, or one
// arm of a wait on several queues (`target`, with the executor of the wait).
struct WaitHandler {
  WaitHandler() = default;
  WaitHandler(asio::any_completion_handler<void(boost::system::error_code)> h, asio::any_io_executor ex) noexcept
      : handler(std::move(h)), executor(std::move(ex)) {}
  WaitHandler(std::shared_ptr<detail::WakeTarget> t, asio::any_io_executor ex) noexcept
      : executor(std::move(ex)), target(std::move(t)) {}
  WaitHandler(WaitHandler&&) noexcept = default;
  // Asio 1.26's any_completion_handler move assignment recurses forever, so
  // handlers are only ever move-constructed.
  WaitHandler& operator=(WaitHandler&&) = delete;
  WaitHandler(const WaitHandler&) = delete;
  WaitHandler& operator=(const WaitHandler&) = delete;

  asio::any_completion_handler<void(boost::system::error_code)> handler;
  asio::any_io_executor executor;
  std::shared_ptr<detail::WakeTarget> target;
};

// Completes a handler on its executor, never inline; an arm's target is
// woken in place (it completes its own handler on its executor).
void complete_later(WaitHandler h, boost::system::error_code ec);

template <class Handler>
WaitHandler make_wait_handler(Handler&& h) {
  asio::any_io_executor ex = asio::get_associated_executor(h, asio::system_executor());
  return {asio::any_completion_handler<void(boost::system::error_code)>(std::forward<Handler>(h)), std::move(ex)};
}

class WaitQueue {
 public:
  struct Waiter {
    explicit Waiter(WaitHandler h) : handler(std::move(h)) {}
    WaitHandler handler;
    bool done = false;  // guarded by *mu
    std::mutex* mu = nullptr;
    WaitQueue* queue = nullptr;
    std::shared_ptr<void> owner;  // keeps the queue alive while parked
    detail::WaitService* service = nullptr;
  };

  // Parks `handler`. The caller holds `lock` on the owner's mutex; `owner`
  // keeps the owner (and this queue) alive while the waiter is parked.
  std::shared_ptr<Waiter> park(std::unique_lock<std::mutex>& lock, std::shared_ptr<void> owner, WaitHandler handler);

  // Takes every parked waiter; call under the owner's mutex, then wake() the
  // result after unlocking.
  std::vector<WaitHandler> take_all();
  static void wake(std::vector<WaitHandler> handlers);

 private:
  friend class detail::WaitService;
  // Under the owner's mutex: marks `w` done and unlinks it everywhere. The
  // caller releases both results after unlocking.
  std::pair<WaitHandler, std::shared_ptr<void>> detach(const std::shared_ptr<Waiter>& w);

  friend class detail::AnyWait;
  std::list<std::shared_ptr<Waiter>> waiters_;
};

// Runs `change` under `mu`; the waiters it returns (the take_all() of a
// queue whose condition it may have made true) are woken once `mu` is
// released.
template <class Change>
void wake_after(std::mutex& mu, Change&& change) {
  std::vector<WaitHandler> wake;
  {
    std::lock_guard l(mu);
    wake = change();
  }
  WaitQueue::wake(std::move(wake));
}

// Starts an operation that completes once `ready(owner)` holds, checked under
// owner->mu; parks on `(owner.get()->*queue)` otherwise.
template <class Owner, class Ready, class Token>
auto async_wait_until(std::shared_ptr<Owner> owner, WaitQueue Owner::* queue, Ready ready, Token&& token) {
  return asio::async_initiate<Token, void(boost::system::error_code)>(
      [](auto handler, std::shared_ptr<Owner> owner, WaitQueue Owner::* queue, Ready ready) {
        std::unique_lock lock(owner->mu);
        if (ready(*owner)) {
          lock.unlock();
          complete_later(make_wait_handler(std::move(handler)), {});
          return;
        }
        WaitQueue& q = (*owner).*queue;
        q.park(lock, owner, make_wait_handler(std::move(handler)));
      },
      token, std::move(owner), queue, std::move(ready));
}

// One queue of a wait on several: `ready(state)` is checked under `*mu`;
// `owner` keeps the mutex and the queue alive.
struct Arm {
  std::shared_ptr<void> owner;
  std::mutex* mu = nullptr;
  WaitQueue* queue = nullptr;
  const void* state = nullptr;
  bool (*ready)(const void* state) = nullptr;
};

inline constexpr std::size_t kMaxArms = 8;

namespace detail {

// The shared state of one wait on several queues: completes its handler once,
// when the first arm is ready or the wait is cancelled.
class AnyWait final : public WakeTarget, public std::enable_shared_from_this<AnyWait> {
 public:
  explicit AnyWait(WaitHandler h) : executor_(h.executor), handler_(std::move(h)) {}
  // Checks each arm in turn and parks on those not ready, until one is.
  void start(const Arm* arms, std::size_t n, asio::cancellation_slot slot);
  void wake(boost::system::error_code ec) override { finish(ec); }

 private:
  // Takes the other arms off their queues, then completes the handler.
  void finish(boost::system::error_code ec);

  struct Parked {
    std::shared_ptr<void> owner;
    std::weak_ptr<WaitQueue::Waiter> waiter;
  };
  const asio::any_io_executor executor_;
  std::mutex mu_;
  std::optional<WaitHandler> handler_;   // guarded by mu_; empty once finished
  std::array<Parked, kMaxArms> parked_;  // guarded by mu_
  std::size_t n_parked_ = 0;             // guarded by mu_
};

}  // namespace detail

// Completes once any arm's ready() holds, or with operation_aborted when the
// handler's cancellation slot fires. Consumes nothing.
template <std::size_t N, class Token>
auto async_wait_any(std::array<Arm, N> arms, Token&& token) {
  static_assert(N <= kMaxArms);
  return asio::async_initiate<Token, void(boost::system::error_code)>(
      [](auto handler, std::array<Arm, N> arms) {
        asio::cancellation_slot slot = asio::get_associated_cancellation_slot(handler);
        auto wait = std::make_shared<detail::AnyWait>(make_wait_handler(std::move(handler)));
        wait->start(arms.data(), N, slot);
      },
      token, std::move(arms));
}

}  // namespace vantrel
