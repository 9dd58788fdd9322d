// The traffic loop against an in-memory server end: the test plays the
// server with the mirrored keys and decides how the bytes are cut up.
#include "client/src/connection/traffic_loop.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include <gtest/gtest.h>
#include <sodium.h>
#include <boost/asio/error.hpp>

#include "client/src/connection/test/duplex_pipe.hpp"
#include "client/src/connection/test/secret_ledger.hpp"
#include "common/block_on.hpp"
#include "common/runtime.hpp"
#include "common/test/log_capture.hpp"
#include "protocol/codec.hpp"
#include "protocol/test/bytes_util.hpp"
#include "tests/support/wait.hpp"
#include "tests/test_server/server_protocol.hpp"

namespace vantrel::client {
namespace {

using namespace std::chrono_literals;
using Bytes8 = std::vector<std::uint8_t>;
using protocol::PacketType;
using protocol::test::unhex;
using Clock = std::chrono::steady_clock;
using testing::receive_within;

constexpr std::string_view kTarget = "vantrel_client::connection";
// The loop's own INFO lines that mark an end.
const std::vector<std::string> kEndLines = {"Server closed connection", "TUN channel closed, ending traffic loop",
                                            "Shutdown signal received"};

// An IP packet of `n` bytes whose content tells packets apart.
IpPacket ip_packet(std::size_t n, std::uint8_t tag) {
  Bytes8 v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(tag + i);
  return Bytes::from(std::move(v));
}

Bytes8 bytes_of(const Bytes& b) { return Bytes8(b.begin(), b.end()); }

// The client's end of the pipe, shared so that the test can inject faults
// while the loop owns the stream; the end closes when the loop lets go.
struct ClientEnd {
  std::shared_ptr<test::DuplexEnd> end;
  asio::awaitable<IoResult> read_some(std::span<std::uint8_t> b) { return end->read_some(b); }
  asio::awaitable<IoResult> write_some(std::span<const std::uint8_t> d) { return end->write_some(d); }
};

struct LoopOptions {
  std::size_t inbound_capacity = 1024;
  std::chrono::milliseconds ping_interval = 1h;
  Bytes8 received;  // bytes left behind the ServerHello
  test::PipeOptions pipe;
};

// One running loop with every end the test holds.
struct Running {
  JoinHandle<Result<void>> task;
  Sender<IpPacket> conn_tx;
  Receiver<IpPacket> inbound_rx;
  Sender<Unit> stop_tx;
  test::DuplexEnd server;
  std::weak_ptr<test::DuplexEnd> client;
  asio::any_io_executor strand;  // the loop's, and so its parts'
  protocol::RecvBuffer from_client{1 << 17};

  // The frames the client wrote, waiting until `n` have come (or the
  // stream has ended).
  std::vector<protocol::Packet> frames(std::size_t n, std::chrono::milliseconds timeout = 5s) {
    std::vector<protocol::Packet> out;
    const auto until = Clock::now() + timeout;
    decode(server.drain(), out);
    while (out.size() < n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left <= 0ms || !testing::ready_within(server, left)) break;
      const Bytes8 bytes = server.drain();
      if (bytes.empty()) break;  // ready with nothing to read: the end of the stream
      decode(bytes, out);
    }
    return out;
  }
  void decode(const Bytes8& bytes, std::vector<protocol::Packet>& out) {
    from_client.extend(bytes);
    while (auto decoded = protocol::decode_packet(from_client)) {
      if (!*decoded) break;
      out.push_back(std::move(**decoded));
    }
  }
  // The loop's result, waiting for its end.
  std::optional<Result<void>> result() { return block_on(task.join()); }
};

class TrafficLoop : public ::testing::Test {
 protected:
  static protocol::SessionKeys random_keys() {
    if (sodium_init() < 0) std::abort();
    protocol::SessionKeys keys;
    randombytes_buf(keys.server_to_client.data(), 32);
    randombytes_buf(keys.client_to_server.data(), 32);
    return keys;
  }

  Running start(LoopOptions o = {}) {
    auto [client, server] = test::duplex_pipe(o.pipe);
    auto shared = std::make_shared<test::DuplexEnd>(std::move(client));
    auto [conn_tx, conn_rx] = channel<IpPacket>(512);
    auto [inbound_tx, inbound_rx] = channel<IpPacket>(o.inbound_capacity);
    auto [stop_tx, stop_rx] = oneshot();
    protocol::RecvBuffer received(4096);
    received.extend(o.received);
    std::weak_ptr<test::DuplexEnd> weak = shared;
    const asio::any_io_executor strand = rt_.strand();
    auto task =
        spawn(strand, run_traffic_loop(keys_, TransportStream(ClientEnd{std::move(shared)}), std::move(received),
                                       std::move(conn_rx), std::move(inbound_tx), std::move(stop_rx), o.ping_interval));
    return Running{std::move(task),
                   std::move(conn_tx),
                   std::move(inbound_rx),
                   std::move(stop_tx),
                   std::move(server),
                   std::move(weak),
                   strand,
                   protocol::RecvBuffer(1 << 17)};
  }

  // What the server sees of one Data frame: the nonce's counter and the
  // plaintext.
  std::pair<std::uint64_t, Bytes> open(const protocol::Packet& p) {
    EXPECT_EQ(p.packet_type(), PacketType::Data);
    std::uint64_t counter = 0;
    for (int i = 7; i >= 0; --i) counter = counter << 8 | p.payload()[static_cast<std::size_t>(i)];
    auto plain = server_.open(p);
    EXPECT_TRUE(plain.has_value());
    return {counter, plain.value_or(Bytes())};
  }

  // The loop's frame may still be ending on a worker when its result is in:
  // wait for its last wipe.
  void expect_keys_wiped() {
    EXPECT_TRUE(ledger_.wait_all_wiped(2s));
    EXPECT_EQ(ledger_.not_zero(), 0);
    EXPECT_GE(ledger_.sizes().size(), 2u);  // the loop's copy of both keys
  }

  Runtime rt_{2};
  protocol::SessionKeys keys_ = random_keys();
  test_server::ServerChannel server_{keys_};  // seals server-to-client, opens client-to-server
  test::SecretLedger ledger_;                 // after the keys: sees only the loop's copies
};

TEST_F(TrafficLoop, CarriesPacketsBothWaysWithTheCounterFromZero) {
  log::Capture cap;
  // The handshake left one frame and half of the next behind its ServerHello.
  const Bytes first = server_.seal_frame(ip_packet(60, 1).span());
  const Bytes second = server_.seal_frame(ip_packet(1400, 2).span());
  LoopOptions o;
  o.received = protocol::test::concat({first.span(), second.span().first(700)});
  Running r = start(std::move(o));
  EXPECT_EQ(receive_within(r.inbound_rx), ip_packet(60, 1));
  r.server.feed(second.span().subspan(700));
  EXPECT_EQ(receive_within(r.inbound_rx), ip_packet(1400, 2));

  const std::vector<IpPacket> out = {ip_packet(1400, 10), ip_packet(1, 20), ip_packet(protocol::kMaxDataPlaintext, 30)};
  for (const auto& p : out) ASSERT_TRUE(r.conn_tx.try_send(p));
  const auto frames = r.frames(3);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].payload().size(), 1428u);  // a 1,433-byte frame
  for (std::uint64_t i = 0; i < 3; ++i) {
    auto [counter, plain] = open(frames[i]);
    EXPECT_EQ(counter, i);
    EXPECT_EQ(plain, out[i]);
  }
  ASSERT_TRUE(r.stop_tx.try_send(Unit{}));
  auto result = r.result();
  ASSERT_TRUE(result && *result);
  EXPECT_EQ(cap.messages(log::Level::Info, kTarget),
            (std::vector<std::string>{"Starting traffic loop", "Shutdown signal received"}));
  expect_keys_wiped();
}

TEST_F(TrafficLoop, TwoAndAHalfFramesInOneReadDeliverTwoThenTheThird) {
  Running r = start();
  const Bytes a = server_.seal_frame(ip_packet(1400, 1).span());
  const Bytes b = server_.seal_frame(ip_packet(1400, 2).span());
  const Bytes c = server_.seal_frame(ip_packet(1400, 3).span());
  r.server.feed(protocol::test::concat({a.span(), b.span(), c.span().first(c.size() / 2)}));  // one piece
  EXPECT_EQ(receive_within(r.inbound_rx), ip_packet(1400, 1));
  EXPECT_EQ(receive_within(r.inbound_rx), ip_packet(1400, 2));
  EXPECT_FALSE(receive_within(r.inbound_rx, 100ms));
  r.server.feed(c.span().subspan(c.size() / 2));
  EXPECT_EQ(receive_within(r.inbound_rx), ip_packet(1400, 3));
  r.stop_tx.reset();
  auto result = r.result();
  ASSERT_TRUE(result && *result);
}

TEST_F(TrafficLoop, UnusablePacketsFromTheServerAreDroppedAndNeverAnswered) {
  Running r = start();
  Bytes8 flipped = bytes_of(server_.seal_frame(ip_packet(100, 7).span()));
  flipped.back() ^= 1;
  test_server::ServerChannel wrong_key(protocol::SessionKeys{});
  const Bytes8 zeros(27, 0);
  const std::vector<Bytes8> dropped = {
      unhex("00 00 00 01 04"),                                                        // Ping
      unhex("00 00 00 01 05"),                                                        // Pong
      unhex("00 00 00 01 ff"),                                                        // Disconnect
      unhex("00 00 00 03 06 6e 6f"),                                                  // Reject
      unhex("00 00 00 01 02"),                                                        // ServerHello
      bytes_of(test_server::frame_of(PacketType::Data, std::span(zeros).first(11))),  // no whole nonce
      bytes_of(test_server::frame_of(PacketType::Data, std::span(zeros).first(12))),  // nothing sealed
      bytes_of(test_server::frame_of(PacketType::Data, zeros)),                       // under a tag
      flipped,
      bytes_of(wrong_key.seal_frame(ip_packet(100, 8).span())),
  };
  for (const auto& f : dropped) r.server.feed(f);
  r.server.feed(server_.seal_frame({}).span());  // a 28-byte payload: an empty packet
  r.server.feed(server_.seal_frame(ip_packet(100, 9).span()).span());
  EXPECT_EQ(receive_within(r.inbound_rx), Bytes());
  EXPECT_EQ(receive_within(r.inbound_rx), ip_packet(100, 9));
  EXPECT_FALSE(receive_within(r.inbound_rx, 100ms));
  EXPECT_TRUE(r.server.drain().empty());  // nothing answered
  ASSERT_TRUE(r.stop_tx.try_send(Unit{}));
  auto result = r.result();
  ASSERT_TRUE(result && *result);
}

TEST_F(TrafficLoop, EachEndHasItsResultAndLogLineAndWipesTheKeys) {
  using Action = std::function<void(Running&)>;
  const auto fail_reads = [](error_code ec) { return [ec](Running& r) { r.client.lock()->fail_reads(ec); }; };
  struct Row {
    std::string name;
    Action act;
    std::optional<std::string> error;  // nullopt: success
    std::vector<std::string> chain;    // the whole error chain, when an error
    std::string end_line;              // the INFO line of a successful end
  };
  const error_code reset = asio::error::connection_reset, broken = asio::error::broken_pipe;
  const std::vector<Row> rows = {
      {"server closes the stream",
       [](Running& r) { r.server.close_write(); },
       std::nullopt,
       {},
       "Server closed connection"},
      {"connection reset", fail_reads(reset), "Read error", {"Read error", reset.message()}, ""},
      {"invalid packet type 9",
       [](Running& r) { r.server.feed(unhex("00 00 00 05 09 01 02 03 04")); },
       "Invalid packet type: 9",
       {"Invalid packet type: 9"},
       ""},
      {"length over 65,536, before the body",
       [](Running& r) { r.server.feed(unhex("00 01 00 01")); },
       "Frame too large",
       {"Frame too large"},
       ""},
      {"stop signal",
       [](Running& r) { ASSERT_TRUE(r.stop_tx.try_send(Unit{})); },
       std::nullopt,
       {},
       "Shutdown signal received"},
      {"stop sender dropped", [](Running& r) { r.stop_tx.reset(); }, std::nullopt, {}, "Shutdown signal received"},
      {"queue closed",
       [](Running& r) { r.conn_tx.reset(); },
       std::nullopt,
       {},
       "TUN channel closed, ending traffic loop"},
      {"write error",
       [&](Running& r) {
         r.client.lock()->fail_writes(broken);
         ASSERT_TRUE(r.conn_tx.try_send(ip_packet(100, 1)));
       },
       broken.message(),
       {broken.message()},
       ""},
      {"write of zero bytes",
       [&](Running& r) {
         r.client.lock()->limit_writes(0);
         ASSERT_TRUE(r.conn_tx.try_send(ip_packet(100, 1)));
       },
       "write zero",
       {"write zero"},
       ""},
      {"outgoing packet over the limit",
       [](Running& r) { ASSERT_TRUE(r.conn_tx.try_send(ip_packet(protocol::kMaxDataPlaintext + 1, 1))); },
       "Frame too large",
       {"Frame too large"},
       ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    log::Capture cap;
    {
      Running r = start();
      row.act(r);
      auto result = r.result();
      ASSERT_TRUE(result.has_value());
      if (row.error) {
        ASSERT_FALSE(*result);
        EXPECT_EQ(result->error().message(), *row.error);
        EXPECT_EQ(result->error().chain(), row.chain);
      } else {
        EXPECT_TRUE(*result) << result->error().full();
      }
      // The loop let go of its stream: the server end reads the end.
      EXPECT_TRUE(r.client.expired());
    }
    std::vector<std::string> expected_lines = {"Starting traffic loop"};
    if (!row.end_line.empty()) expected_lines.push_back(row.end_line);
    EXPECT_EQ(cap.messages(log::Level::Info, kTarget), expected_lines);
    expect_keys_wiped();
  }
}

TEST_F(TrafficLoop, PingsFollowAFixedScheduleFromTheStartWhateverElseFlows) {
  constexpr auto kInterval = 200ms;
  const auto started = Clock::now();
  LoopOptions o;
  o.ping_interval = kInterval;
  Running r = start(std::move(o));
  std::vector<Clock::duration> ping_times;
  std::size_t data_frames = 0;
  std::uint8_t tag = 0;
  while (Clock::now() - started < 5 * kInterval + kInterval / 2) {
    ASSERT_TRUE(r.conn_tx.try_send(ip_packet(200, tag++)));
    // Until the loop has written again: that packet's frame, or a Ping that
    // fell due first (the packet's frame then comes with the next one).
    for (const auto& f : r.frames(1)) {
      if (f.packet_type() == PacketType::Ping) {
        EXPECT_EQ(f.payload().size(), 0u);
        ping_times.push_back(Clock::now() - started);
      } else {
        ++data_frames;
      }
    }
  }
  ASSERT_TRUE(r.stop_tx.try_send(Unit{}));
  auto result = r.result();
  ASSERT_TRUE(result && *result);
  // Ping k goes out k intervals after the start: never early, never drifting.
  ASSERT_EQ(ping_times.size(), 5u);
  for (std::size_t k = 0; k < ping_times.size(); ++k) {
    EXPECT_GE(ping_times[k], (k + 1) * kInterval) << "ping " << k + 1;
    EXPECT_LT(ping_times[k], (k + 1) * kInterval + 120ms) << "ping " << k + 1;
  }
  EXPECT_GT(data_frames, 50u);
}

TEST_F(TrafficLoop, PacketsQueuedBeforeTheQueueClosesAreSentFirst) {
  log::Capture cap;
  Running q = start();
  for (std::uint8_t i = 0; i < 5; ++i) ASSERT_TRUE(q.conn_tx.try_send(ip_packet(300, i)));
  q.conn_tx.reset();
  auto result = q.result();
  ASSERT_TRUE(result && *result);
  const auto frames = q.frames(5, 1s);
  ASSERT_EQ(frames.size(), 5u);
  for (std::uint8_t i = 0; i < 5; ++i) EXPECT_EQ(open(frames[i]).second, ip_packet(300, i));
  EXPECT_EQ(cap.messages(log::Level::Info, kTarget).back(), "TUN channel closed, ending traffic loop");
}

// Packets waiting together go out together; one over the limit ends the
// loop after the packets before it and before the ones behind it.
TEST_F(TrafficLoop, AnOversizePacketEndsTheLoopAfterThePacketsAheadOfIt) {
  Running q = start();
  const std::vector<IpPacket> ahead = {ip_packet(1400, 1), ip_packet(20, 2), ip_packet(1400, 3)};
  for (const auto& p : ahead) ASSERT_TRUE(q.conn_tx.try_send(p));
  ASSERT_TRUE(q.conn_tx.try_send(ip_packet(protocol::kMaxDataPlaintext + 1, 4)));
  ASSERT_TRUE(q.conn_tx.try_send(ip_packet(10, 5)));
  auto result = q.result();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().message(), "Frame too large");
  const auto frames = q.frames(3, 1s);
  ASSERT_EQ(frames.size(), 3u);
  for (std::uint64_t i = 0; i < 3; ++i) {
    auto [counter, plain] = open(frames[i]);
    EXPECT_EQ(counter, i);
    EXPECT_EQ(plain, ahead[i]);
  }
  EXPECT_TRUE(q.frames(1, 100ms).empty());  // nothing behind it
}

TEST_F(TrafficLoop, AFullInboundChannelStopsReadingUntilThereIsRoom) {
  constexpr int kFrames = 20;
  const Bytes frame0 = server_.seal_frame(ip_packet(1400, 0).span());
  // The pipe holds three frames; the inbound channel one packet.
  LoopOptions o;
  o.inbound_capacity = 1;
  o.pipe.capacity = 3 * frame0.size();
  Running r = start(std::move(o));
  std::vector<Bytes> frames = {frame0};
  for (int i = 1; i < kFrames; ++i) frames.push_back(server_.seal_frame(ip_packet(1400, std::uint8_t(i)).span()));
  std::atomic<int> written{0};
  auto writer = [&]() -> asio::awaitable<void> {
    for (const Bytes& f : frames) {
      std::span<const std::uint8_t> rest = f.span();
      while (!rest.empty()) {
        auto n = co_await r.server.write_some(rest);
        if (!n) co_return;
        rest = rest.subspan(*n);
      }
      ++written;
    }
  };
  auto writing = spawn(rt_.strand(), writer());
  // The stall: the writer waits for room in the full pipe, and the loop,
  // whose reads would make room, has taken its turn since: one packet waits
  // in the channel, one in the loop's hands. A read in that turn lets the
  // writer on until the pipe is full again.
  test::WriteBlocked pipe_full{r.server};
  ASSERT_TRUE(testing::ready_within(pipe_full));
  ASSERT_TRUE(testing::caught_up_within(r.strand));
  ASSERT_TRUE(testing::ready_within(pipe_full));
  const int stalled_at = written.load();
  EXPECT_GE(stalled_at, 5) << "the loop's two packets and the pipe's three frames";
  EXPECT_LT(stalled_at, kFrames);
  EXPECT_LE(stalled_at, 6);

  // Meanwhile the other direction still flows.
  ASSERT_TRUE(r.conn_tx.try_send(ip_packet(64, 99)));
  const auto out = r.frames(1);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(open(out[0]).second, ip_packet(64, 99));

  for (int i = 0; i < kFrames; ++i) ASSERT_EQ(receive_within(r.inbound_rx), ip_packet(1400, std::uint8_t(i))) << i;
  EXPECT_TRUE(block_on(writing.join()).has_value());
  EXPECT_EQ(written.load(), kFrames);
  r.stop_tx.reset();
  auto result = r.result();
  ASSERT_TRUE(result && *result);
}

TEST_F(TrafficLoop, AClosedInboundChannelDropsPacketsWithoutEndingTheLoop) {
  log::Capture cap;
  Running r = start();
  r.inbound_rx = Receiver<IpPacket>();  // the TUN device task has ended
  for (std::uint8_t i = 0; i < 3; ++i) r.server.feed(server_.seal_frame(ip_packet(100, i).span()).span());
  EXPECT_FALSE(testing::ends_within(r.task, 50ms));
  // It goes on sending, and ends only when asked to.
  ASSERT_TRUE(r.conn_tx.try_send(ip_packet(64, 42)));
  const auto out = r.frames(1);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(open(out[0]).second, ip_packet(64, 42));
  r.server.feed(server_.seal_frame(ip_packet(100, 3).span()).span());
  EXPECT_FALSE(testing::ends_within(r.task, 20ms));
  ASSERT_TRUE(r.stop_tx.try_send(Unit{}));
  auto result = r.result();
  ASSERT_TRUE(result && *result);
  EXPECT_EQ(cap.messages(log::Level::Info, kTarget),
            (std::vector<std::string>{"Starting traffic loop", "Shutdown signal received"}));
}

TEST_F(TrafficLoop, AbandonedLoopClosesTheStreamAndWipesTheKeys) {
  log::Capture cap;
  struct Row {
    std::string name;
    std::function<void(Running&)> bring_to_wait;
  };
  const std::vector<Row> rows = {
      {"waiting on every source", [](Running&) {}},
      {"waiting for room in the inbound channel",
       [&](Running& r) {
         r.server.feed(server_.seal_frame(ip_packet(10, 1).span()).span());
         r.server.feed(server_.seal_frame(ip_packet(10, 2).span()).span());
       }},
      {"waiting for the server to take a write",
       [&](Running& r) {
         ASSERT_TRUE(r.conn_tx.try_send(ip_packet(5000, 1)));  // more than the pipe holds
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    LoopOptions o;
    o.inbound_capacity = 1;
    o.pipe.capacity = 1000;
    Running r = start(std::move(o));
    row.bring_to_wait(r);
    ASSERT_FALSE(testing::ends_within(r.task, 50ms));
    r.task.abort();
    EXPECT_FALSE(r.result().has_value());  // unwound, no result
    EXPECT_TRUE(r.client.expired());
    std::array<std::uint8_t, 8> buf;
    r.server.drain();
    EXPECT_EQ(block_on(r.server.read_some(buf)), 0u);  // the stream is closed
    expect_keys_wiped();
  }
  for (const auto& line : kEndLines) EXPECT_FALSE(cap.contains(line)) << line;
}

}  // namespace
}  // namespace vantrel::client
