// Bounded multi-producer, single-consumer channel.
//
// Semantics every task relies on:
//  - send() waits for room; try_send() never waits and reports Full/Closed;
//  - the channel closes for the receiver when the last Sender is gone, and the
//    receiver still drains everything queued before it sees the close;
//  - when the Receiver is gone, sends fail and queued items are dropped;
//  - waiting for readiness never consumes, so a select over several channels
//    can abandon a wait without losing an item.
#pragma once

#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/asio.hpp"
#include "common/wait_queue.hpp"

namespace vantrel {

// The empty message of signal-like channels.
struct Unit {
  friend bool operator==(Unit, Unit) = default;
};

enum class TrySendError { Full, Closed };
enum class TryRecvError { Empty, Closed };

namespace detail {

template <class T>
struct ChannelCore {
  explicit ChannelCore(std::size_t cap) : capacity(cap) {}
  std::mutex mu;
  std::deque<T> items;
  const std::size_t capacity;
  std::size_t senders = 1;
  bool receiver_alive = true;
  WaitQueue readable;  // the receiver: an item or the close
  WaitQueue writable;  // senders: room or the receiver gone

  // What the receiver waits for, under `mu`: an item or the close, or an
  // item alone.
  bool item_or_closed() const { return !items.empty() || senders == 0; }
  bool has_item() const { return !items.empty(); }
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& o) : core_(o.core_) {
    if (core_) {
      std::lock_guard l(core_->mu);
      ++core_->senders;
    }
  }
  Sender(Sender&& o) noexcept : core_(std::move(o.core_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(core_, o.core_);
    return *this;
  }
  ~Sender() { reset(); }

  explicit operator bool() const { return core_ != nullptr; }

  // Drops this sender; the last one to go closes the channel.
  void reset() {
    if (!core_) return;
    wake_after(core_->mu,
               [this] { return --core_->senders == 0 ? core_->readable.take_all() : std::vector<WaitHandler>{}; });
    core_.reset();
  }

  // Queues `value` without waiting.
  std::expected<void, TrySendError> try_send(T value) {
    if (push(value)) return {};
    std::lock_guard l(core_->mu);
    return std::unexpected(core_->receiver_alive ? TrySendError::Full : TrySendError::Closed);
  }

  // Queues `value`, waiting for room. False when the receiver is gone.
  asio::awaitable<bool> send(T value) {
    for (;;) {
      if (push(value)) co_return true;
      if (receiver_gone()) co_return false;
      co_await async_wait_until(
          core_, &detail::ChannelCore<T>::writable,
          [](auto& c) { return !c.receiver_alive || c.items.size() < c.capacity; }, asio::use_awaitable);
    }
  }

  bool receiver_gone() const {
    std::lock_guard l(core_->mu);
    return !core_->receiver_alive;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> c) : core_(std::move(c)) {}

  // Moves `value` in only when there is room and a receiver.
  bool push(T& value) {
    std::vector<WaitHandler> wake;
    {
      std::lock_guard l(core_->mu);
      if (!core_->receiver_alive || core_->items.size() >= core_->capacity) return false;
      core_->items.push_back(std::move(value));
      wake = core_->readable.take_all();
    }
    WaitQueue::wake(std::move(wake));
    return true;
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      reset();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  ~Receiver() { reset(); }

  explicit operator bool() const { return core_ != nullptr; }

  // Drops the receiver: queued items are dropped and senders fail from now on.
  void reset() {
    if (!core_) return;
    std::deque<T> dropped;  // destroyed outside the lock
    wake_after(core_->mu, [this, &dropped] {
      core_->receiver_alive = false;
      dropped.swap(core_->items);
      return core_->writable.take_all();
    });
    core_.reset();
  }

  std::expected<T, TryRecvError> try_receive() {
    std::vector<WaitHandler> wake;
    std::optional<T> item;
    {
      std::lock_guard l(core_->mu);
      if (core_->items.empty()) {
        return std::unexpected(core_->senders == 0 ? TryRecvError::Closed : TryRecvError::Empty);
      }
      item.emplace(std::move(core_->items.front()));
      core_->items.pop_front();
      wake = core_->writable.take_all();
    }
    WaitQueue::wake(std::move(wake));
    return std::move(*item);
  }

  // The next item, or nullopt once the channel is closed and drained.
  asio::awaitable<std::optional<T>> receive() {
    for (;;) {
      auto r = try_receive();
      if (r) co_return std::move(*r);
      if (r.error() == TryRecvError::Closed) co_return std::nullopt;
      co_await async_wait_ready(asio::use_awaitable);
    }
  }

  // An item is queued, or the channel is closed.
  bool ready() const {
    std::lock_guard l(core_->mu);
    return core_->item_or_closed();
  }
  // Closed and drained.
  bool closed() const {
    std::lock_guard l(core_->mu);
    return core_->items.empty() && core_->senders == 0;
  }
  bool has_item() const {
    std::lock_guard l(core_->mu);
    return core_->has_item();
  }

  // ready() and has_item() as arms of a wait on several queues (select).
  Arm arm() const {
    return {core_, &core_->mu, &core_->readable, core_.get(),
            [](const void* c) { return static_cast<const detail::ChannelCore<T>*>(c)->item_or_closed(); }};
  }
  Arm arm_item() const {
    return {core_, &core_->mu, &core_->readable, core_.get(),
            [](const void* c) { return static_cast<const detail::ChannelCore<T>*>(c)->has_item(); }};
  }

  // Completes when ready(); consumes nothing.
  template <class Token>
  auto async_wait_ready(Token&& token) {
    return async_wait_until(
        core_, &detail::ChannelCore<T>::readable, [](auto& c) { return c.item_or_closed(); },
        std::forward<Token>(token));
  }
  // Completes when an item is queued; never for a closed channel.
  template <class Token>
  auto async_wait_item(Token&& token) {
    return async_wait_until(
        core_, &detail::ChannelCore<T>::readable, [](auto& c) { return c.has_item(); }, std::forward<Token>(token));
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> c) : core_(std::move(c)) {}

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

// A bounded channel of `capacity` items (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto core = std::make_shared<detail::ChannelCore<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(core), Receiver<T>(core)};
}

// A one-shot signal: a channel of one item, fired by sending or by dropping
// its sender.
inline std::pair<Sender<Unit>, Receiver<Unit>> oneshot() { return channel<Unit>(1); }

}  // namespace vantrel
