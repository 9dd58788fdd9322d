// TransportStream: the connected byte stream to the server (plain TCP, or
// TLS over TCP), behind one small asynchronous interface. Its users (the
// handshake, the traffic loop) cannot tell which kind they hold.
//
// Contract of every implementation:
//  - read_some(buf), buf non-empty: waits for at least one byte and returns
//    how many were placed in buf; 0 means the peer ended the stream (for TLS:
//    after its close_notify; a TCP end without it is an error).
//  - write_some(data), data non-empty: returns how many bytes were accepted.
//    A completed write reaches the peer without a flush.
//  - One read and one write may be outstanding together; never two of a kind.
//  - Abandoning a pending operation (cancellation) unwinds the caller with
//    operation_aborted; nothing has then been consumed or written twice.
//  - Destroying the stream closes the connection.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "common/asio.hpp"
#include "common/cancel.hpp"
#include "common/io.hpp"

namespace vantrel::client {

using error_code = boost::system::error_code;

// Bytes transferred, or the I/O error.
using IoResult = std::expected<std::size_t, error_code>;

template <class S>
concept ByteStream = requires(S& s, std::span<std::uint8_t> in, std::span<const std::uint8_t> out) {
  { s.read_some(in) } -> std::same_as<asio::awaitable<IoResult>>;
  { s.write_some(out) } -> std::same_as<asio::awaitable<IoResult>>;
};

class TransportStream {
 public:
  // An empty stream, there only to be assigned to (task results need a
  // default value).
  TransportStream() = default;
  template <ByteStream S>
  explicit TransportStream(S stream) : impl_(std::make_unique<Model<S>>(std::move(stream))) {}
  TransportStream(TransportStream&&) noexcept = default;
  TransportStream& operator=(TransportStream&&) noexcept = default;
  explicit operator bool() const { return impl_ != nullptr; }

  asio::awaitable<IoResult> read_some(std::span<std::uint8_t> buf) { return impl_->read_some(buf); }
  asio::awaitable<IoResult> write_some(std::span<const std::uint8_t> data) { return impl_->write_some(data); }

 private:
  struct Concept {
    virtual ~Concept() = default;
    virtual asio::awaitable<IoResult> read_some(std::span<std::uint8_t> buf) = 0;
    virtual asio::awaitable<IoResult> write_some(std::span<const std::uint8_t> data) = 0;
  };
  template <class S>
  struct Model final : Concept {
    explicit Model(S s) : stream(std::move(s)) {}
    asio::awaitable<IoResult> read_some(std::span<std::uint8_t> buf) override { return stream.read_some(buf); }
    asio::awaitable<IoResult> write_some(std::span<const std::uint8_t> data) override {
      return stream.write_some(data);
    }
    S stream;
  };

  std::unique_ptr<Concept> impl_;
};

// A socket whose system calls can be made directly without blocking, with
// the runtime used only to wait for readiness.
template <class S>
concept ReadinessSocket = requires(S& s, error_code& ec) {
  s.non_blocking(true, ec);
  s.async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable));
};

// Adapts an Asio stream (a TCP socket, an SSL stream over one) to the
// TransportStream contract: Asio's end-of-stream error reads as 0, and so
// does every read after it (Asio's reactor would not complete another).
//
// A plain socket is read and written with direct non-blocking calls, and the
// runtime is asked only to wait when the socket would block: a busy stream
// costs one system call per read or write and no trip through the runtime's
// queue. Other streams use Asio's asynchronous operations.
template <class AsyncStream>
class AsioStream {
 public:
  explicit AsioStream(AsyncStream s) : stream_(std::move(s)) {
    if constexpr (ReadinessSocket<AsyncStream>) {
      error_code ec;
      stream_.non_blocking(true, ec);
      direct_ = !ec;
    }
  }
  AsyncStream& get() { return stream_; }

  asio::awaitable<IoResult> read_some(std::span<std::uint8_t> buf) {
    if (at_end_) co_return 0;
    auto [ec, n] = co_await read_once(asio::buffer(buf.data(), buf.size()));
    if (is_cancellation(ec)) {
      throw_if_cancelled(co_await asio::this_coro::cancellation_state);
    }
    if (ec == asio::error::eof) {
      at_end_ = true;
      co_return 0;
    }
    if (ec) co_return std::unexpected(ec);
    co_return n;
  }

  asio::awaitable<IoResult> write_some(std::span<const std::uint8_t> data) {
    auto [ec, n] = co_await write_once(asio::buffer(data.data(), data.size()));
    if (is_cancellation(ec)) {
      throw_if_cancelled(co_await asio::this_coro::cancellation_state);
    }
    if (ec) co_return std::unexpected(ec);
    co_return n;
  }

 private:
  using Outcome = std::tuple<error_code, std::size_t>;

  static bool would_block(const error_code& ec) {
    return ec == asio::error::would_block || ec == asio::error::try_again;
  }

  asio::awaitable<Outcome> read_once(asio::mutable_buffer b) {
    return once(
        asio::socket_base::wait_read, [this, b](auto& ec) { return stream_.read_some(b, ec); },
        [this, b] { return stream_.async_read_some(b, asio::as_tuple(asio::use_awaitable)); });
  }

  asio::awaitable<Outcome> write_once(asio::const_buffer b) {
    return once(
        asio::socket_base::wait_write, [this, b](auto& ec) { return stream_.write_some(b, ec); },
        [this, b] { return stream_.async_write_some(b, asio::as_tuple(asio::use_awaitable)); });
  }

  // One read or write: on a socket in non-blocking mode the `direct` call,
  // waiting for `ready` and calling again while it would block; otherwise
  // Asio's `async` operation.
  template <class Direct, class Async>
  asio::awaitable<Outcome> once(asio::socket_base::wait_type ready, Direct direct, Async async) {
    if constexpr (ReadinessSocket<AsyncStream>) {
      while (direct_) {
        error_code ec;
        const std::size_t n = direct(ec);
        if (!would_block(ec)) co_return Outcome{ec, n};
        auto [waited] = co_await stream_.async_wait(ready, asio::as_tuple(asio::use_awaitable));
        if (waited) co_return Outcome{waited, 0};
      }
    }
    co_return co_await async();
  }

  AsyncStream stream_;
  bool direct_ = false;  // non-blocking mode is set: direct calls
  bool at_end_ = false;
};

}  // namespace vantrel::client
