#include "tests/test_server/server.hpp"

#include <sys/resource.h>

#include <chrono>
#include <exception>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "client/src/connection/read_frame.hpp"
#include "common/select.hpp"
#include "protocol/codec.hpp"
#include "tests/test_server/server_stream.hpp"

namespace vantrel::test_server {
namespace {

namespace proto = protocol;
constexpr std::size_t kBufferSize = 1 << 16;
constexpr std::size_t kQueueCapacity = 1024;
// Frames already queued go out together, up to about this many bytes per write.
constexpr std::size_t kWriteBatch = 1 << 16;

struct Stats {
  std::uint64_t data_in = 0, data_out = 0, pings = 0;
  std::uint64_t bytes_in = 0, bytes_out = 0;  // IP packet bytes
};

// User and system CPU time of this process so far.
double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  const auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return seconds(u.ru_utime) + seconds(u.ru_stime);
}

// Why the client may not in, or nullptr.
const char* refusal(const Options& o, const ClientHello& hello) {
  if (!hello.signature_valid) return "bad signature";
  if (o.peer_id && *o.peer_id != hello.peer_id) return "unknown peer id";
  if (o.peer_key && *o.peer_key != hello.identity_public_key) return "unknown identity key";
  return nullptr;
}

// Writes one packet to the TUN. Within a burst (more bytes behind it) the
// packet goes to the TUN writing thread, so that writing the TUN, where the
// kernel delivers the packet, overlaps with reading and opening the next
// ones; a packet on its own is written here, without a hand-over, once
// everything handed over before it has been written (order is kept).
asio::awaitable<void> to_tun(ServerState& st, IpPacket ip, bool burst) {
  if (!burst && st.tun_pending.load(std::memory_order_acquire) == 0) {
    auto written = co_await st.tun_writer->write(ip.span());
    if (!written) event("tun write failed: {}", written.error().full());
    co_return;
  }
  st.tun_pending.fetch_add(1, std::memory_order_relaxed);
  const bool queued = co_await st.tun_tx.send(std::move(ip));
  if (!queued) st.tun_pending.fetch_sub(1, std::memory_order_release);
}

// Cuts packets off the stream: Data is opened and goes to the echo queue or
// to the TUN; Pings are counted; everything else is reported.
asio::awaitable<std::string> reader(ServerState& st, ServerStream& stream, proto::RecvBuffer& buf,
                                    const ServerChannel& channel, Sender<IpPacket>& echo_tx, Stats& stats, int id) {
  for (;;) {
    for (;;) {
      auto decoded = proto::decode_packet(buf);
      if (!decoded) co_return "protocol error: " + decoded.error().message();
      if (!*decoded) break;
      const proto::Packet& packet = **decoded;
      if (packet.packet_type() == proto::PacketType::Ping) {
        ++stats.pings;
        event("conn={} ping", id);
        continue;
      }
      if (packet.packet_type() != proto::PacketType::Data) {
        event("conn={} unexpected {}", id, packet.packet_type());
        continue;
      }
      auto opened = channel.open(packet);
      if (!opened) {
        event("conn={} data that does not open", id);
        continue;
      }
      ++stats.data_in;
      stats.bytes_in += opened->size();
      IpPacket ip = std::move(*opened);
      if (st.tun_writer) {
        co_await to_tun(st, std::move(ip), !buf.empty());
        continue;
      }
      const bool queued = co_await echo_tx.send(std::move(ip));
      (void)queued;
    }
    if (buf.spare_capacity() == 0) buf.reserve(kBufferSize);
    auto n = co_await stream.read_some(buf.spare());
    if (!n) co_return "read error: " + n.error().message();
    if (*n == 0) co_return "eof";
    buf.commit(*n);
  }
}

// The only writer of the stream: seals what the queue brings, everything
// already queued in one write.
asio::awaitable<std::string> writer(ServerStream& stream, ServerChannel& channel, Receiver<IpPacket>& out_rx,
                                    Stats& stats) {
  std::vector<std::uint8_t> batch;
  batch.reserve(kWriteBatch + kBufferSize);
  for (;;) {
    auto packet = co_await out_rx.receive();
    if (!packet) co_return "queue closed";
    batch.clear();
    while (packet) {
      channel.append_frame(batch, packet->span());
      ++stats.data_out;
      stats.bytes_out += packet->size();
      packet.reset();
      if (batch.size() >= kWriteBatch) break;
      if (auto more = out_rx.try_receive()) packet = std::move(*more);
    }
    const error_code ec = co_await stream.write_all(batch);
    if (ec) co_return "write error: " + ec.message();
  }
}

// Completes when the server is to close the connection.
asio::awaitable<std::string> closer(const Options& o, Receiver<Unit>& close_rx) {
  if (!o.close_after) {
    co_await close_rx.receive();
    co_return "signal";
  }
  const auto after =
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(*o.close_after));
  Deadline deadline(co_await asio::this_coro::executor, after);
  const std::size_t i = co_await select(ItemsOf<Unit>{close_rx}, deadline);
  co_return i == 0 ? "signal" : "close-after";
}

std::string_view close_mode_name(CloseMode m) {
  switch (m) {
    case CloseMode::Graceful: return "graceful";
    case CloseMode::Drop: return "drop";
    case CloseMode::Reset: return "reset";
  }
  return "?";
}

// The Data phase: reader, writer and closer until the first of them ends.
asio::awaitable<void> run_tunnel(ServerState& st, ServerStream& stream, proto::RecvBuffer& buf,
                                 const proto::SessionKeys& keys, int id) {
  ServerChannel data(keys);
  Stats stats;
  const double cpu_start = cpu_seconds();
  auto [out_tx, out_rx] = channel<IpPacket>(kQueueCapacity);
  auto [close_tx, close_rx] = oneshot();
  st.closers.emplace(id, std::move(close_tx));
  if (st.options.mode == Mode::Tun) st.tun_owner.emplace(id, out_tx);

  if (st.options.junk_packets > 0) {
    // A byte with no IP version in it: every TUN interface refuses it.
    const std::uint8_t junk[1] = {0x00};
    std::vector<std::uint8_t> frames;
    for (std::size_t i = 0; i < st.options.junk_packets; ++i) data.append_frame(frames, junk);
    const error_code ec = co_await stream.write_all(frames);
    event("conn={} sent {} junk packets: {}", id, st.options.junk_packets, ec ? ec.message() : "ok");
  }
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto [order, reader_error, reader_end, writer_error, writer_end, closer_error, closer_end] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, reader(st, stream, buf, data, out_tx, stats, id), asio::deferred),
          asio::co_spawn(ex, writer(stream, data, out_rx, stats), asio::deferred),
          asio::co_spawn(ex, closer(st.options, close_rx), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  st.closers.erase(id);
  if (st.tun_owner && st.tun_owner->first == id) st.tun_owner.reset();

  const std::size_t first = order[0];
  const std::string why = first == 0 ? reader_end : first == 1 ? writer_end : closer_end;
  if (first == 2) {
    event("conn={} closing mode={} cause={}", id, close_mode_name(st.options.close_mode), why);
    co_await stream.close(st.options.close_mode);
  } else {
    event("conn={} ended: {}", id, why);
    co_await stream.close(CloseMode::Drop);
  }
  event("conn={} closed data_in={} data_out={} pings={}", id, stats.data_in, stats.data_out, stats.pings);
  const double cpu = cpu_seconds() - cpu_start;
  const std::uint64_t carried = stats.bytes_in + stats.bytes_out;
  event("conn={} cpu seconds={:.3f} bytes={} s_per_gb={:.2f}", id, cpu, carried,
        carried == 0 ? 0.0 : cpu / (double(carried) / 1e9));
}

asio::awaitable<void> serve(ServerState& st, ServerStream& stream, int id) {
  if (st.tls) {
    const error_code ec = co_await stream.tls_accept(*st.tls);
    if (ec) {
      event("conn={} tls failed: {}", id, ec.message());
      co_return;
    }
    event("conn={} tls sni={}", id, stream.sni().value_or("none"));
  }
  proto::RecvBuffer buf(kBufferSize);
  const client::FrameRead read = co_await client::read_frame(stream, buf, kBufferSize);
  if (!read || !*read) {
    event("conn={} closed before hello: {}", id, read ? "end of stream" : read.error().message());
    co_return;
  }
  const proto::Packet& first = **read;
  if (first.packet_type() != proto::PacketType::ClientHello) {
    event("conn={} unexpected {} before hello", id, first.packet_type());
    co_return;
  }
  const auto hello = parse_client_hello(first.payload().span());
  if (!hello) {
    event("conn={} malformed ClientHello", id);
    co_return;
  }
  event("conn={} hello peer_id={}", id, hello->peer_id);
  if (const char* why = refusal(st.options, *hello)) {
    const std::string& reason = st.options.reject_reason;
    const Bytes reject = frame_of(proto::PacketType::Reject,
                                  std::span(reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size()));
    co_await stream.write_all(reject.span());
    event("conn={} rejected ({}) reason={}", id, why, reason);
    co_await stream.close(CloseMode::Graceful);
    co_return;
  }
  const ServerAgreement agreement = agree(*hello, st.options.tunnel);
  const Bytes server_hello = frame_of(proto::PacketType::ServerHello, agreement.server_hello_payload);
  const error_code ec = co_await stream.write_all(server_hello.span());
  if (ec) {
    event("conn={} write error: {}", id, ec.message());
    co_return;
  }
  event("conn={} established assigned={}", id, net::address_text(st.options.tunnel.assigned_ip));
  co_await run_tunnel(st, stream, buf, agreement.keys, id);
}

}  // namespace

asio::awaitable<void> serve_connection(ServerState& st, asio::ip::tcp::socket socket, int id) {
  error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  event("conn={} accepted from={}:{}", id, net::address_text(peer.address()), peer.port());
  // Small frames (a ping's reply) go out at once, not behind an unacknowledged one.
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  ServerStream stream(std::move(socket));
  try {
    co_await serve(st, stream, id);
  } catch (const std::exception& e) {
    event("conn={} failed: {}", id, e.what());
  }
}

}  // namespace vantrel::test_server
