#include "client/src/connection/transport_stream.hpp"

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "client/src/connection/test/duplex_pipe.hpp"
#include "common/block_on.hpp"
#include "common/runtime.hpp"
#include "tests/support/wait.hpp"

namespace vantrel::client {
namespace {

using Bytes8 = std::vector<std::uint8_t>;
using Local = asio::local::stream_protocol::socket;

Bytes8 bytes(std::size_t n) {
  Bytes8 v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i);
  return v;
}

// Reads until the end of the stream; the pieces as the reads returned them.
asio::awaitable<std::vector<Bytes8>> read_to_end(TransportStream& s) {
  std::vector<Bytes8> pieces;
  std::array<std::uint8_t, 256> buf;
  for (;;) {
    auto n = co_await s.read_some(buf);
    if (!n || *n == 0) co_return pieces;
    pieces.emplace_back(buf.begin(), buf.begin() + static_cast<long>(*n));
  }
}

class Transport : public ::testing::Test {
 protected:
  Runtime rt_{2};
};

TEST_F(Transport, WriteAllLoopsOverPartialWritesAndRefusesWriteZero) {
  auto [a, b] = test::duplex_pipe();
  a.limit_writes(3);
  TransportStream writer(std::move(a)), reader(std::move(b));
  const Bytes8 data = bytes(10);
  auto ok = block_on(write_all(writer, data));
  ASSERT_TRUE(ok);
  writer = TransportStream();  // closes
  EXPECT_EQ(block_on(read_to_end(reader)), (std::vector<Bytes8>{{0, 1, 2}, {3, 4, 5}, {6, 7, 8}, {9}}));

  auto [c, d] = test::duplex_pipe();
  c.limit_writes(0);
  TransportStream stuck(std::move(c));
  auto zero = block_on(write_all(stuck, data));
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error(), IoError::WriteZero);
  EXPECT_EQ(zero.error().message(), "write zero");
}

TEST_F(Transport, DuplexPipeDeliversPiecesHalfClosesAndReportsAGonePeer) {
  auto [a, b] = test::duplex_pipe({.capacity = 4});
  a.feed(bytes(3));
  a.feed(bytes(2));
  a.close_write();
  TransportStream tb(std::move(b));
  EXPECT_EQ(block_on(read_to_end(tb)), (std::vector<Bytes8>{{0, 1, 2}, {0, 1}}));
  // Half closed: a can still read what b writes, up to the capacity per write.
  auto n = block_on(tb.write_some(bytes(10)));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 4u);
  std::array<std::uint8_t, 16> buf;
  EXPECT_EQ(block_on(a.read_some(buf)), 4u);
  // b gone: a reads the end, and its writes fail.
  tb = TransportStream();
  EXPECT_EQ(block_on(a.read_some(buf)), 0u);
  auto w = block_on(a.write_some(bytes(1)));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), asio::error::broken_pipe);
}

TEST_F(Transport, AsioStreamReadsTheEndAsZero) {
  Local x(rt_.context()), y(rt_.context());
  asio::local::connect_pair(x, y);
  TransportStream sx(AsioStream<Local>(std::move(x)));
  TransportStream sy(AsioStream<Local>(std::move(y)));
  ASSERT_TRUE(block_on(write_all(sx, bytes(100))));
  sx = TransportStream();
  std::size_t total = 0;
  for (const auto& piece : block_on(read_to_end(sy))) total += piece.size();
  EXPECT_EQ(total, 100u);
  // Reading again after the end says end again (Asio alone would wait forever).
  std::array<std::uint8_t, 8> buf;
  EXPECT_EQ(block_on(sy.read_some(buf)), 0u);
}

// Abandoning a pending read unwinds the reader (no I/O error comes back) and
// consumes nothing.
TEST_F(Transport, AbandonedReadUnwindsForBothStreams) {
  auto [a, b] = test::duplex_pipe();
  Local x(rt_.context()), y(rt_.context());
  asio::local::connect_pair(x, y);
  std::vector<TransportStream> readers;
  readers.emplace_back(std::move(b));
  readers.emplace_back(AsioStream<Local>(std::move(x)));
  for (auto& reader : readers) {
    auto task = spawn(rt_.strand(), [](TransportStream& s) -> asio::awaitable<IoResult> {
      std::array<std::uint8_t, 8> buf;
      co_return co_await s.read_some(buf);
    }(reader));
    ASSERT_FALSE(testing::ends_within(task, std::chrono::milliseconds(20)));
    task.abort();
    EXPECT_FALSE(block_on(task.join()).has_value());
  }
  // Nothing was lost: bytes written now are read in full.
  a.feed(bytes(3));
  std::array<std::uint8_t, 8> buf;
  EXPECT_EQ(block_on(readers[0].read_some(buf)), 3u);
}

}  // namespace
}  // namespace vantrel::client
