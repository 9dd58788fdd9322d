/*
 * An in-memory byte pipe with two ends for tests. Each direction is a mutex-guarded Direction of
 * queued pieces, shared by the end that writes it and the end that reads it. Reads and writes try
 * under the lock and, when they cannot proceed, park a handler on that direction's wait queue.
 * Every state change goes through update, which wakes the queue of the other side. Tests can
 * inject errors, cap writes, feed bytes past the capacity, drain what was written and wait until a
 * write stalls for room.
 */
#include "client/src/connection/test/duplex_pipe.hpp"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <mutex>

#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/wait_queue.hpp"

namespace vantrel::client::test {
namespace detail {

// One direction of the pipe; all fields guarded by mu.
struct Direction {
  explicit Direction(std::size_t cap) : capacity(cap) {}
  std::mutex mu;
  // Each write becomes one piece, and a read never takes from more than the front piece.
  std::deque<std::vector<std::uint8_t>> pieces;
  // The sum of the piece sizes; compared with capacity to decide whether a write may proceed.
  std::size_t buffered = 0;
  const std::size_t capacity;
  // A cap on the bytes taken by each single write, not a running total; 0 makes every write return
  // 0.
  std::size_t write_limit = SIZE_MAX;
  bool writer_closed = false;
  bool reader_closed = false;
  // Once set, every read returns this error ahead of any buffered data.
  std::optional<error_code> read_error;
  std::optional<error_code> write_error;
  bool write_blocked = false;  // a write parked on `writable` since it was last woken
  WaitQueue readable;          // the reader: a piece, the end or an error
  WaitQueue writable;          // the writer: room, or the reader gone
  WaitQueue blocked;           // the test: a write started to wait for room

  // try_read checks the injected error first, then the pieces, so buffered data is still read
  // before the end is reported.
  bool can_read() const { return read_error || !pieces.empty() || writer_closed; }
  // A write limit of 0 counts as writable, so a waiting writer wakes and returns 0 instead of
  // sleeping.
  bool can_write() const { return write_error || reader_closed || write_limit == 0 || buffered < capacity; }
};

}  // namespace detail

namespace {
using detail::Direction;

// Applies `change` under d.mu and wakes the waiters taken from `queue`. Waking writers also clears
// write_blocked, so a later stall marks it again and wakes the `blocked` watchers anew.
template <class F>
void update(Direction& d, WaitQueue Direction::* queue, F change) {
  wake_after(d.mu, [&] {
    change(d);
    if (queue == &Direction::writable) d.write_blocked = false;
    return (d.*queue).take_all();
  });
}
}  // namespace

DuplexEnd::DuplexEnd(std::shared_ptr<Direction> in, std::shared_ptr<Direction> out)
    : in_(std::move(in)), out_(std::move(out)) {}

// First closes this end's own directions, so its peer sees end of stream and broken pipe. It then
// takes over the other end's directions, leaving that end empty, so its destructor closes nothing.
DuplexEnd& DuplexEnd::operator=(DuplexEnd&& o) noexcept {
  if (this != &o) {
    close();
    in_ = std::move(o.in_);
    out_ = std::move(o.out_);
  }
  return *this;
}

DuplexEnd::~DuplexEnd() { close(); }

// This end stops reading `in_`, so waiting writers wake and get broken_pipe. It stops writing
// `out_`, so readers wake and get 0. The resets make later closes no-ops.
void DuplexEnd::close() {
  if (in_) update(*in_, &Direction::writable, [](Direction& d) { d.reader_closed = true; });
  if (out_) update(*out_, &Direction::readable, [](Direction& d) { d.writer_closed = true; });
  in_.reset();
  out_.reset();
}

namespace {

// Takes from the front piece: the count, 0 at the end, the injected error,
// or nullopt when the reader has to wait.
std::optional<IoResult> try_read(Direction& d, std::span<std::uint8_t> buf) {
  std::optional<IoResult> result;
  // A read frees room, so it wakes writers even when it takes nothing.
  update(d, &Direction::writable, [&](Direction& d) {
    if (d.read_error) {
      result = std::unexpected(*d.read_error);
    } else if (!d.pieces.empty()) {
      auto& piece = d.pieces.front();
      // Reads stay within the front piece: with pieces of 3 and 5 bytes and a 10-byte buffer, this
      // read returns 3.
      const std::size_t n = std::min(buf.size(), piece.size());
      std::copy_n(piece.begin(), n, buf.begin());
      piece.erase(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n));
      if (piece.empty()) d.pieces.pop_front();
      d.buffered -= n;
      result = n;
    } else if (d.writer_closed) {
      result = 0;
    }
  });
  return result;
}

// Queues one piece: the count, 0 when writes are limited to nothing, an
// error, or nullopt when the writer has to wait for room.
std::optional<IoResult> try_write(Direction& d, std::span<const std::uint8_t> data) {
  std::optional<IoResult> result;
  // A write wakes readers; the checks run in order, so an injected error wins over a closed
  // reader, and a closed reader over the write limit.
  update(d, &Direction::readable, [&](Direction& d) {
    if (d.write_error) {
      result = std::unexpected(*d.write_error);
    } else if (d.reader_closed) {
      result = std::unexpected(error_code(asio::error::broken_pipe));
    } else if (d.write_limit == 0) {
      result = 0;
    } else if (d.buffered < d.capacity) {
      // With capacity 8, 5 bytes buffered, no limit set and 10 bytes offered, 3 bytes are queued
      // and 3 returned.
      const std::size_t n = std::min({data.size(), d.write_limit, d.capacity - d.buffered});
      d.pieces.emplace_back(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
      d.buffered += n;
      result = n;
    }
  });
  return result;
}

}  // namespace

asio::awaitable<IoResult> DuplexEnd::read_some(std::span<std::uint8_t> buf) {
  for (;;) {
    if (auto r = try_read(*in_, buf)) co_return *r;
    // The wait only signals that a read may proceed; the read itself is retried under the lock on
    // the next pass.
    co_await async_wait_until(
        in_, &Direction::readable, [](const Direction& d) { return d.can_read(); }, asio::use_awaitable);
  }
}

asio::awaitable<IoResult> DuplexEnd::write_some(std::span<const std::uint8_t> data) {
  for (;;) {
    if (auto r = try_write(*out_, data)) co_return *r;
    // Waits through wait_writable so a parked write also sets write_blocked for tests watching it.
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(error_code)>(
        [this](auto handler) { wait_writable(make_wait_handler(std::move(handler))); }, asio::use_awaitable);
  }
}

// Queues the bytes as one piece with no capacity, limit or closed check, so `buffered` can exceed
// capacity.
void DuplexEnd::feed(std::span<const std::uint8_t> bytes) {
  update(*out_, &Direction::readable, [&](Direction& d) {
    d.pieces.emplace_back(bytes.begin(), bytes.end());
    d.buffered += bytes.size();
  });
}

void DuplexEnd::close_write() {
  update(*out_, &Direction::readable, [](Direction& d) { d.writer_closed = true; });
}

void DuplexEnd::limit_writes(std::size_t n) {
  update(*out_, &Direction::writable, [n](Direction& d) { d.write_limit = n; });
}

void DuplexEnd::fail_reads(error_code ec) {
  update(*in_, &Direction::readable, [ec](Direction& d) { d.read_error = ec; });
}

void DuplexEnd::fail_writes(error_code ec) {
  update(*out_, &Direction::writable, [ec](Direction& d) { d.write_error = ec; });
}

// Takes every buffered byte across all pieces at once and wakes writers, since all the room is
// freed.
std::vector<std::uint8_t> DuplexEnd::drain() {
  std::vector<std::uint8_t> all;
  update(*in_, &Direction::writable, [&](Direction& d) {
    for (auto& p : d.pieces) all.insert(all.end(), p.begin(), p.end());
    d.pieces.clear();
    d.buffered = 0;
  });
  return all;
}

bool DuplexEnd::ready() const {
  std::lock_guard l(in_->mu);
  return in_->can_read();
}

void DuplexEnd::wait_readable(WaitHandler handler) {
  std::unique_lock l(in_->mu);
  if (in_->can_read()) {
    // The lock is released before completing, and the handler goes to complete_later instead of
    // running here.
    l.unlock();
    complete_later(std::move(handler), {});
    return;
  }
  in_->readable.park(l, in_, std::move(handler));
}

// Parks the write and marks it blocked (waking those waiting for that)
// until writers are woken.
void DuplexEnd::wait_writable(WaitHandler handler) {
  std::vector<WaitHandler> watchers;
  {
    std::unique_lock l(out_->mu);
    if (out_->can_write()) {
      l.unlock();
      complete_later(std::move(handler), {});
      return;
    }
    out_->write_blocked = true;
    watchers = out_->blocked.take_all();
    out_->writable.park(l, out_, std::move(handler));
  }
  // The watchers were taken under the lock but are woken only after the block above has released
  // it.
  WaitQueue::wake(std::move(watchers));
}

bool DuplexEnd::write_blocked() const {
  std::lock_guard l(out_->mu);
  return out_->write_blocked;
}

// Completes at once if a write is already parked; otherwise waits until wait_writable marks one.
void DuplexEnd::wait_write_blocked(WaitHandler handler) {
  std::unique_lock l(out_->mu);
  if (out_->write_blocked) {
    l.unlock();
    complete_later(std::move(handler), {});
    return;
  }
  out_->blocked.park(l, out_, std::move(handler));
}

// Each end reads the direction the other writes: the first end reads b_to_a and writes a_to_b, the
// second the reverse. Both Directions live as long as either end holds them.
std::pair<DuplexEnd, DuplexEnd> duplex_pipe(PipeOptions options) {
  auto a_to_b = std::make_shared<Direction>(options.capacity);
  auto b_to_a = std::make_shared<Direction>(options.capacity);
  return {DuplexEnd(b_to_a, a_to_b), DuplexEnd(a_to_b, b_to_a)};
}

}  // namespace vantrel::client::test
