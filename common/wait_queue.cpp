#include "common/wait_queue.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/system_executor.hpp>

namespace vantrel {
namespace detail {

// Per execution context: every waiter parked by a handler of that context.
// Its shutdown (when the context is destroyed) destroys those handlers, and
// with them the coroutine frames that wait.
class WaitService : public asio::execution_context::service {
 public:
  inline static asio::execution_context::id id;
  explicit WaitService(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  bool add(const std::shared_ptr<WaitQueue::Waiter>& w) {
    std::lock_guard l(mu_);
    if (shut_) return false;
    waiters_.push_back(w);
    return true;
  }
  void remove(const WaitQueue::Waiter* w) {
    std::lock_guard l(mu_);
    waiters_.remove_if([w](auto& p) { return p.get() == w; });
  }

 private:
  void shutdown() override {
    std::list<std::shared_ptr<WaitQueue::Waiter>> all;
    {
      std::lock_guard l(mu_);
      shut_ = true;
      all.swap(waiters_);
    }
    for (auto& w : all) {
      std::unique_lock l(*w->mu);
      if (w->done) continue;
      w->service = nullptr;
      auto parked = w->queue->detach(w);
      l.unlock();
      // Destroyed here, outside the lock: this may run arbitrary destructors.
    }
  }

  std::mutex mu_;
  std::list<std::shared_ptr<WaitQueue::Waiter>> waiters_;
  bool shut_ = false;
};

}  // namespace detail

namespace {

using boost::system::error_code;

// Move-only on purpose: any_completion_handler's converting constructor
// would otherwise let a copy wrap the handler inside itself.
struct Completion {
  asio::any_completion_handler<void(error_code)> handler;
  error_code ec;
  Completion(asio::any_completion_handler<void(error_code)> h, error_code e) : handler(std::move(h)), ec(e) {}
  Completion(Completion&&) noexcept = default;
  Completion(const Completion&) = delete;
  void operator()() { std::move(handler)(ec); }
};
}  // namespace

void complete_later(WaitHandler h, error_code ec) {
  if (h.target) {
    h.target->wake(ec);
    return;
  }
  auto ex = std::move(h.executor);
  asio::post(ex, Completion(std::move(h.handler), ec));
}

std::shared_ptr<WaitQueue::Waiter> WaitQueue::park(std::unique_lock<std::mutex>& lock, std::shared_ptr<void> owner,
                                                   WaitHandler handler) {
  // An arm has no slot of its own: its wait watches the one of its handler.
  auto slot = handler.handler ? handler.handler.get_cancellation_slot() : asio::cancellation_slot();
  auto& service = asio::use_service<detail::WaitService>(asio::query(handler.executor, asio::execution::context));
  auto w = std::make_shared<Waiter>(std::move(handler));
  w->mu = lock.mutex();
  w->queue = this;
  w->owner = std::move(owner);
  if (service.add(w)) w->service = &service;
  waiters_.push_back(w);
  if (slot.is_connected()) {
    slot.assign([w](asio::cancellation_type) {
      std::unique_lock l(*w->mu);
      if (w->done) return;
      auto [h, owner] = w->queue->detach(w);
      l.unlock();
      complete_later(std::move(h), asio::error::operation_aborted);
    });
  }
  return w;
}

std::pair<WaitHandler, std::shared_ptr<void>> WaitQueue::detach(const std::shared_ptr<Waiter>& w) {
  w->done = true;
  waiters_.remove(w);
  if (w->service) w->service->remove(w.get());
  w->service = nullptr;
  return {std::move(w->handler), std::move(w->owner)};
}

std::vector<WaitHandler> WaitQueue::take_all() {
  std::vector<WaitHandler> out;
  if (waiters_.empty()) return out;
  out.reserve(waiters_.size());
  auto all = std::move(waiters_);
  waiters_.clear();
  for (auto& w : all) {
    w->done = true;
    if (w->service) w->service->remove(w.get());
    w->service = nullptr;
    out.push_back(std::move(w->handler));
    w->owner.reset();
  }
  return out;
}

void WaitQueue::wake(std::vector<WaitHandler> handlers) {
  for (auto& h : handlers) complete_later(std::move(h), {});
}

namespace detail {

void AnyWait::start(const Arm* arms, std::size_t n, asio::cancellation_slot slot) {
  for (std::size_t i = 0; i < n; ++i) {
    const Arm& arm = arms[i];
    std::unique_lock lock(*arm.mu);
    if (arm.ready(arm.state)) {
      lock.unlock();
      finish({});
      return;
    }
    // Lock order: the queue's owner, then this wait; finish() never holds
    // both. An arm woken meanwhile has finished the wait: park no more.
    std::lock_guard self(mu_);
    if (!handler_) return;
    auto waiter =
        arm.queue->park(lock, arm.owner, WaitHandler(std::shared_ptr<WakeTarget>(shared_from_this()), executor_));
    parked_[n_parked_++] = Parked{arm.owner, waiter};
  }
  if (slot.is_connected()) {
    slot.assign([weak = weak_from_this()](asio::cancellation_type) {
      if (auto self = weak.lock()) self->finish(asio::error::operation_aborted);
    });
  }
}

void AnyWait::finish(error_code ec) {
  std::optional<WaitHandler> handler;
  std::array<Parked, kMaxArms> parked;
  std::size_t n = 0;
  {
    std::lock_guard self(mu_);
    if (!handler_) return;
    handler.emplace(std::move(*handler_));
    handler_.reset();
    n = std::exchange(n_parked_, 0);
    for (std::size_t i = 0; i < n; ++i) parked[i] = std::move(parked_[i]);
  }
  for (std::size_t i = 0; i < n; ++i) {
    auto w = parked[i].waiter.lock();
    if (!w) continue;
    std::unique_lock lock(*w->mu);
    if (w->done) continue;
    auto detached = w->queue->detach(w);
    lock.unlock();
    // `detached` goes here, outside the lock: it holds a reference to this wait.
  }
  complete_later(std::move(*handler), ec);
}

}  // namespace detail
}  // namespace vantrel
