// An in-memory duplex byte stream for tests: two connected ends, each a
// ByteStream that can be wrapped in a TransportStream, or driven directly by
// a test playing the server.
//
// Each write becomes one piece, and a read returns bytes of one piece only,
// so the writer decides how the reader sees the stream cut up: write (or
// feed) the pieces you want delivered. Ends may be used from any thread;
// each direction is guarded by its own mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "client/src/connection/transport_stream.hpp"
#include "common/wait_queue.hpp"

namespace vantrel::client::test {

struct PipeOptions {
  // Bytes one direction buffers before its writer waits for the reader.
  std::size_t capacity = std::size_t{1} << 20;
};

namespace detail {
struct Direction;
}

class DuplexEnd {
 public:
  DuplexEnd(std::shared_ptr<detail::Direction> in, std::shared_ptr<detail::Direction> out);
  DuplexEnd(DuplexEnd&&) noexcept = default;
  DuplexEnd& operator=(DuplexEnd&&) noexcept;
  // Closes both directions: the peer reads what is buffered, then 0; the
  // peer's writes fail with broken_pipe.
  ~DuplexEnd();

  // The ByteStream interface. Reads wait for a piece; writes wait for room.
  asio::awaitable<IoResult> read_some(std::span<std::uint8_t> buf);
  asio::awaitable<IoResult> write_some(std::span<const std::uint8_t> data);

  // Test controls, effective at once.
  // Queues `bytes` as one piece for the peer without waiting (ignores capacity).
  void feed(std::span<const std::uint8_t> bytes);
  // Ends this end's sending direction (a half close): the peer reads what is
  // buffered, then 0. This end can still read.
  void close_write();
  // Every later write of this end accepts at most `n` bytes (0: none).
  void limit_writes(std::size_t n);
  // Every later read or write of this end fails with `ec`.
  void fail_reads(boost::system::error_code ec);
  void fail_writes(boost::system::error_code ec);
  // Takes every byte the peer has written to this end so far.
  std::vector<std::uint8_t> drain();

  // A select source: ready while a read would not wait (bytes, the end of
  // the stream or an injected error). Waiting consumes nothing.
  bool ready() const;
  template <class Token>
  auto async_wait_ready(Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) { wait_readable(make_wait_handler(std::move(handler))); }, token);
  }

  // Whether a write of this end waits for room: from the moment it finds the
  // buffer full until it is let go on (a read of the peer, a control, a close).
  bool write_blocked() const;
  // Completes once write_blocked() holds; consumes nothing.
  template <class Token>
  auto async_wait_write_blocked(Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) { wait_write_blocked(make_wait_handler(std::move(handler))); }, token);
  }

 private:
  void wait_readable(WaitHandler handler);
  void wait_writable(WaitHandler handler);
  void wait_write_blocked(WaitHandler handler);
  void close();
  std::shared_ptr<detail::Direction> in_;   // peer -> this end
  std::shared_ptr<detail::Direction> out_;  // this end -> peer
};

// A select source over write_blocked() of `end`, which it borrows.
struct WriteBlocked {
  DuplexEnd& end;
  bool ready() const { return end.write_blocked(); }
  template <class Token>
  auto async_wait_ready(Token&& token) {
    return end.async_wait_write_blocked(std::forward<Token>(token));
  }
};

// Two connected ends: what one writes, the other reads.
std::pair<DuplexEnd, DuplexEnd> duplex_pipe(PipeOptions options = {});

}  // namespace vantrel::client::test
