#include "client/src/connection/traffic_loop.hpp"

#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.hpp"
#include "common/select.hpp"
#include "protocol/codec.hpp"
#include "protocol/data_channel.hpp"

namespace vantrel::client {
namespace {

namespace proto = protocol;
constexpr log::Target kLog("vantrel_client::connection");
// Packets already waiting in the queue go out together, up to this many
// bytes of frames per write: one system call instead of one per packet.
constexpr std::size_t kBatchBytes = 64 * 1024;
// Stream reads between two turns of the other tasks.
constexpr std::uint64_t kReadsPerTurn = 32;

// The parts and their steps borrow the stream, the buffer, the channels and
// the timer of run_traffic_loop, whose frame awaits all three parts to their
// end.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

// Decodes and delivers every complete frame in `buf`. Unusable packets are
// dropped. A closed inbound channel drops the packet at hand and ends the
// turn: the frames behind it wait for the next read.
asio::awaitable<Result<void>> deliver_frames(proto::RecvBuffer& buf, proto::KeyView key, Sender<IpPacket>& inbound_tx) {
  for (;;) {
    auto decoded = proto::decode_packet(buf);
    if (!decoded) co_return std::unexpected(decoded.error().to_error());
    if (!*decoded) co_return ok();
    auto opened = proto::open_data_packet(key, **decoded);
    if (!opened) continue;
    IpPacket packet = std::move(*opened);
    const bool sent = co_await inbound_tx.send(std::move(packet));
    if (!sent) co_return ok();
  }
}

// The receive part: the only reader of the stream.
asio::awaitable<Result<void>> receive_part(TransportStream& stream, proto::RecvBuffer& buf, proto::KeyView key,
                                           Sender<IpPacket>& inbound_tx) {
  std::uint64_t reads = 0;
  for (;;) {
    auto delivered = co_await deliver_frames(buf, key, inbound_tx);
    if (!delivered) co_return delivered;
    if (buf.spare_capacity() == 0) buf.reserve(kRecvBufferGrowth);
    const std::span<std::uint8_t> room = buf.spare();
    auto n = co_await stream.read_some(room);
    if (!n) co_return std::unexpected(Error::from(n.error()).context("Read error"));
    if (*n == 0) {
      kLog.info("Server closed connection");
      co_return ok();
    }
    buf.commit(*n);
    // Reads that complete without waiting never pass through the runtime:
    // every few reads, let the other tasks (the TUN writer above all) run,
    // so the inbound channel holds a few reads' worth of packets rather than
    // all it can, and the other direction keeps moving.
    if (++reads % kReadsPerTurn == 0) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
}

asio::awaitable<Result<void>> write_frame(TransportStream& stream, std::span<const std::uint8_t> frame) {
  auto written = co_await write_all(stream, frame);
  if (!written) co_return std::unexpected(Error::from(written.error()));
  co_return ok();
}

// Seals `first` and whatever else the queue holds right now (up to
// kBatchBytes of frames) straight into `batch` and writes the frames in one
// go. A packet that fails to seal has been logged and is dropped; a packet
// over the limit ends the loop once the frames before it are written.
asio::awaitable<Result<void>> send_queued(TransportStream& stream, proto::KeyView key, std::uint64_t& send_counter,
                                          IpPacket first, Receiver<IpPacket>& conn_rx,
                                          std::vector<std::uint8_t>& batch) {
  batch.clear();
  std::optional<Error> too_large;
  std::optional<IpPacket> next = std::move(first);
  while (next) {
    auto sealed = proto::append_data_frame(key, send_counter, next->span(), batch);
    if (!sealed) {
      too_large = sealed.error().to_error();
      break;
    }
    next.reset();
    if (batch.size() < kBatchBytes) {
      if (auto more = conn_rx.try_receive()) next = std::move(*more);
    }
  }
  if (!batch.empty()) {
    auto written = co_await write_frame(stream, batch);
    if (!written) co_return written;
  }
  if (too_large) co_return std::unexpected(std::move(*too_large));
  co_return ok();
}

// The ping part: hands each tick of the Ping timer to the send part, on the
// fixed schedule; ticks that fell due while the send part was busy follow
// one another as soon as it takes them. The timer is armed once per tick,
// not at every wait of the send part.
asio::awaitable<Result<void>> ping_part(Interval& ping, Sender<Unit>& tick_tx) {
  bool taken = true;
  while (taken) {
    co_await ping.tick();
    taken = co_await tick_tx.send(Unit{});
  }
  co_return ok();
}

// The send part: the only writer of the stream.
asio::awaitable<Result<void>> send_part(TransportStream& stream, proto::KeyView key, Receiver<IpPacket>& conn_rx,
                                        Receiver<Unit>& stop_rx, Receiver<Unit>& tick_rx) {
  std::uint64_t send_counter = 0;
  // Kept for the whole loop: room for a full batch and the frame that ends it.
  std::vector<std::uint8_t> batch;
  batch.reserve(kBatchBytes + proto::kMaxFrameSize);
  for (;;) {
    const std::size_t chosen = co_await select(conn_rx, stop_rx, ItemsOf<Unit>{tick_rx});
    if (chosen == 1) {
      kLog.info("Shutdown signal received");
      co_return ok();
    }
    if (chosen == 2) {
      (void)tick_rx.try_receive();
      const std::span<const std::uint8_t> frame(proto::kPingFrame);
      auto written = co_await write_frame(stream, frame);
      if (!written) co_return written;
      continue;
    }
    auto item = conn_rx.try_receive();
    if (!item) {
      if (item.error() == TryRecvError::Empty) continue;
      kLog.info("TUN channel closed, ending traffic loop");
      co_return ok();
    }
    IpPacket packet = std::move(*item);
    auto sent = co_await send_queued(stream, key, send_counter, std::move(packet), conn_rx, batch);
    if (!sent) co_return sent;
  }
}

// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

// How a part ended: its result, or its exception thrown again.
Result<void> part_end(const std::exception_ptr& error, Result<void> end) {
  if (error) std::rethrow_exception(error);
  return end;
}

}  // namespace

asio::awaitable<Result<void>> run_traffic_loop(proto::SessionKeys keys, TransportStream stream,
                                               proto::RecvBuffer received, Receiver<IpPacket> conn_rx,
                                               Sender<IpPacket> inbound_tx, Receiver<Unit> stop_rx,
                                               std::chrono::milliseconds ping_interval) {
  kLog.info("Starting traffic loop");
  proto::RecvBuffer buf(kRecvBufferCapacity);
  buf.extend(received.data());
  received = proto::RecvBuffer();
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  Interval ping(ex, ping_interval);  // its first tick is taken: the first Ping falls one interval from now
  auto [tick_tx, tick_rx] = channel<Unit>(1);

  // The parts live in this frame's scope: the group completes only after
  // all have ended, so the references they hold stay valid.
  auto receive =
      asio::co_spawn(ex, receive_part(stream, buf, keys.server_to_client.span(), inbound_tx), asio::deferred);
  auto send =
      asio::co_spawn(ex, send_part(stream, keys.client_to_server.span(), conn_rx, stop_rx, tick_rx), asio::deferred);
  auto pings = asio::co_spawn(ex, ping_part(ping, tick_tx), asio::deferred);
  auto [order, receive_error, receive_end, send_error, send_end, ping_error, ping_end] =
      co_await asio::experimental::make_parallel_group(std::move(receive), std::move(send), std::move(pings))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);

  // The first part to end decides (the ping part never ends on its own);
  // the others were cancelled by the group. All of them cancelled means the
  // caller abandoned the loop: unwind it.
  switch (order[0]) {
    case 0: co_return part_end(receive_error, std::move(receive_end));
    case 1: co_return part_end(send_error, std::move(send_end));
    default: co_return part_end(ping_error, std::move(ping_end));
  }
}

}  // namespace vantrel::client
