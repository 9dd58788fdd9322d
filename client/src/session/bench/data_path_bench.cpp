// Per-packet cost of the client's data path inside this process, each
// direction on its own: the channel fake of the TUN interface on one side, a
// Unix socket pair on the other, and between them what the session runs for
// a connection (the TUN device and relay tasks of the host side, the
// connection queue, the traffic loop) on a runtime of the default size.
//
//   Upload:   packets the host "writes" into the fake TUN come out of the
//             socket as Data frames; a plain thread reads and counts them.
//   Download: Data frames a plain thread writes into the socket come out of
//             the fake TUN's writes.
//
// Each iteration carries a batch of packets through and waits until the
// last one is out; RoundTrip carries one packet at a time both ways.
// Besides the rate, `runtime_cpu_ns` is the CPU time per packet of the
// process less the two threads that play the host and the server: the data
// path's own cost on the runtime's default workers. Not a test; needs no
// namespace or root.
//
//   data_path_bench [--benchmark_filter=Upload] ...
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/rand.h>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "client/src/connection/traffic_loop.hpp"
#include "client/src/session/host_side.hpp"
#include "client/src/session/timings.hpp"
#include "common/block_on.hpp"
#include "common/io.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "platform/src/tun/test/fake_tun.hpp"
#include "tests/test_server/server_protocol.hpp"

namespace vantrel::client {
namespace {

using Local = asio::local::stream_protocol::socket;
constexpr std::size_t kMtu = 1400;
constexpr std::size_t kBatch = 1024;  // packets per iteration

std::int64_t cpu_ns(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// The CPU time of the process less that of the calling thread and of `peer`.
std::int64_t runtime_cpu_ns(std::thread& peer) {
  clockid_t peer_clock{};
  pthread_getcpuclockid(peer.native_handle(), &peer_clock);
  return cpu_ns(CLOCK_PROCESS_CPUTIME_ID) - cpu_ns(CLOCK_THREAD_CPUTIME_ID) - cpu_ns(peer_clock);
}

// The session's data path over one connection, with the far ends of the
// fake TUN and of the socket in the benchmark's hands.
class DataPath {
 public:
  DataPath() {
    (void)log::init(*log::Filter::parse("off"), false);
    RAND_bytes(keys_.server_to_client.data(), protocol::kKeySize);
    RAND_bytes(keys_.client_to_server.data(), protocol::kKeySize);
    platform::FakeTun fake = platform::make_fake_tun("tun0", kMtu, kBatch);
    host_reads_ = std::move(fake.reads);
    host_written_ = std::move(fake.written);
    auto device = std::make_shared<platform::TunDevice>(std::move(fake.device));
    HostFactories factories;
    factories.create_tun = [device](const net::IpAddress&, std::uint16_t) { return std::move(*device); };
    factories.create_route_manager = [](std::string) -> Result<platform::RouteManager> {
      return fail("no routes in the benchmark");
    };
    ServerConfig config;
    config.assigned_ip = asio::ip::make_address("10.8.0.2");
    config.mtu = kMtu;
    auto state = block_on(first_time_host_setup(factories, config, net::Endpoint{"bench", 1}));
    if (!state) std::abort();
    state_.emplace(std::move(*state));

    auto [conn_tx, conn_rx] = channel<IpPacket>(kConnectionQueue);
    block_on([](std::shared_ptr<OutboundSlot> slot, Sender<IpPacket> tx) -> asio::awaitable<void> {
      auto held = co_await slot->lock();
      *held = std::move(tx);
    }(state_->outbound_slot, std::move(conn_tx)));

    Local client(rt_.context()), server(rt_.context());
    asio::local::connect_pair(client, server);
    peer_fd_ = server.release();
    ::fcntl(peer_fd_, F_SETFL, ::fcntl(peer_fd_, F_GETFL) & ~O_NONBLOCK);
    auto [stop_tx, stop_rx] = oneshot();
    stop_tx_ = std::move(stop_tx);
    loop_ = spawn(rt_.strand(),
                  run_traffic_loop(keys_, TransportStream(AsioStream<Local>(std::move(client))), protocol::RecvBuffer(),
                                   std::move(conn_rx), state_->inbound_tx, std::move(stop_rx)));
  }

  ~DataPath() {
    (void)stop_tx_.try_send(Unit{});
    (void)block_on(loop_.join());
    ::close(peer_fd_);
    host_reads_.reset();  // the reader sees the end of the interface; both TUN tasks end
  }

  const protocol::SessionKeys& keys() const { return keys_; }
  int peer_fd() const { return peer_fd_; }

  // As the host writing into the interface: waits (yielding) while the
  // fake's queue is full.
  void host_write(const IpPacket& packet) {
    for (;;) {
      auto sent = host_reads_.try_send(Result<IpPacket>(packet));
      if (sent || sent.error() == TrySendError::Closed) return;
      std::this_thread::yield();
    }
  }
  // As the host reading what the interface delivers: the next packet, or
  // nullopt when none comes within a second (a packet was lost). Yields
  // rather than blocks, so the wait stays off the runtime's threads.
  std::optional<IpPacket> host_read() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (;;) {
      if (auto p = host_written_.try_receive()) return std::move(*p);
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::yield();
    }
  }

 private:
  Runtime rt_;
  protocol::SessionKeys keys_;
  Sender<Result<IpPacket>> host_reads_;
  Receiver<IpPacket> host_written_;
  std::optional<NetworkState> state_;
  Sender<Unit> stop_tx_;
  JoinHandle<Result<void>> loop_;
  int peer_fd_ = -1;
};

void report(benchmark::State& state, std::int64_t cpu_ns, std::size_t size) {
  const auto packets = static_cast<std::int64_t>(state.iterations() * kBatch);
  state.SetItemsProcessed(packets);
  state.SetBytesProcessed(packets * static_cast<std::int64_t>(size));
  state.counters["runtime_cpu_ns"] = benchmark::Counter(double(cpu_ns) / double(packets));
}

// Counts what the server end of the socket has read, and lets others wait
// for a count.
class ByteCounter {
 public:
  void add(std::size_t n) {
    {
      std::lock_guard l(mu_);
      bytes_ += n;
    }
    changed_.notify_all();
  }
  // False when the count stays below `at_least` for a second: a packet was lost.
  bool wait_for(std::uint64_t at_least) {
    std::unique_lock l(mu_);
    return changed_.wait_for(l, std::chrono::seconds(1), [&] { return bytes_ >= at_least; });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::uint64_t bytes_ = 0;  // guarded by mu_
};

// TUN side in, socket bytes out. The relay drops what the connection queue
// has no room for, so the host keeps at most kWindow packets in flight, as
// a TCP sender's window would.
void Upload(benchmark::State& state) {
  constexpr std::size_t kWindow = 256;
  const auto size = static_cast<std::size_t>(state.range(0));
  DataPath path;
  const std::size_t frame = protocol::kHeaderSize + protocol::kNonceSize + size + protocol::kTagSize;
  ByteCounter received;
  std::thread server([&] {
    std::vector<std::uint8_t> buf(1 << 16);
    for (;;) {
      const ssize_t n = ::read(path.peer_fd(), buf.data(), buf.size());
      if (n <= 0) return;
      received.add(static_cast<std::size_t>(n));
    }
  });
  const IpPacket packet = Bytes::from(std::vector<std::uint8_t>(size, 0x45));
  std::uint64_t written = 0;
  std::int64_t cpu = 0;
  for (auto _ : state) {
    const std::int64_t cpu_before = runtime_cpu_ns(server);
    bool lost = false;
    for (std::size_t i = 0; i < kBatch && !lost; ++i, ++written) {
      if (written >= kWindow) lost = !received.wait_for((written - kWindow) * frame);
      path.host_write(packet);
    }
    if (lost || !received.wait_for(written * frame)) {
      state.SkipWithError("a packet did not come out of the socket");
      break;
    }
    cpu += runtime_cpu_ns(server) - cpu_before;
  }
  report(state, cpu, size);
  ::shutdown(path.peer_fd(), SHUT_RDWR);
  server.join();
}

// Socket bytes in, TUN side out.
void Download(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  DataPath path;
  test_server::ServerChannel sealer(path.keys());
  std::vector<std::uint8_t> frames;
  for (std::size_t i = 0; i < kBatch; ++i) sealer.append_frame(frames, std::vector<std::uint8_t>(size, 0x45));
  std::atomic<std::uint64_t> batches{0};
  std::atomic<bool> done{false};
  std::thread server([&] {
    for (std::uint64_t sent = 0;; ++sent) {
      for (auto want = batches.load(); want == sent; want = batches.load()) batches.wait(want);
      if (done) return;
      if (!write_all(path.peer_fd(), std::string_view(reinterpret_cast<const char*>(frames.data()), frames.size()))) {
        return;
      }
    }
  });
  std::int64_t cpu = 0;
  for (auto _ : state) {
    const std::int64_t cpu_before = runtime_cpu_ns(server);
    batches.fetch_add(1);
    batches.notify_all();
    bool lost = false;
    for (std::size_t i = 0; i < kBatch && !lost; ++i) lost = !path.host_read();
    if (lost) {
      state.SkipWithError("a packet did not come out of the TUN");
      break;
    }
    cpu += runtime_cpu_ns(server) - cpu_before;
  }
  report(state, cpu, size);
  done = true;
  batches.fetch_add(1);
  batches.notify_all();
  // A writer stuck on a full socket ends too.
  ::shutdown(path.peer_fd(), SHUT_RDWR);
  server.join();
}

// One packet at a time through both directions: into the fake TUN, out of
// the socket as a frame, a reply frame into the socket, out of the fake
// TUN. Between round trips the data path idles for `state.range(0)` ms, so
// that each trip starts from sleeping threads and cold caches as a ping
// does; p50_us and p99_us are the round trip's percentiles.
void RoundTrip(benchmark::State& state) {
  const auto idle = std::chrono::milliseconds(state.range(0));
  DataPath path;
  test_server::ServerChannel sealer(path.keys());
  const std::vector<std::uint8_t> ping(84, 0x45);
  const std::size_t frame = protocol::kHeaderSize + protocol::kNonceSize + ping.size() + protocol::kTagSize;
  std::vector<std::uint8_t> in(frame);
  // A frame that never comes ends the read after a second.
  const timeval limit{.tv_sec = 1, .tv_usec = 0};
  ::setsockopt(path.peer_fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::vector<double> rtts;
  for (auto _ : state) {
    std::this_thread::sleep_for(idle);
    const auto start = std::chrono::steady_clock::now();
    path.host_write(Bytes::from(std::vector(ping)));
    for (std::size_t at = 0; at < frame;) {
      const ssize_t n = ::read(path.peer_fd(), in.data() + at, frame - at);
      if (n <= 0) return state.SkipWithError("no frame came out of the socket");
      at += static_cast<std::size_t>(n);
    }
    const Bytes reply = sealer.seal_frame(ping);
    if (!write_all(path.peer_fd(), std::string_view(reinterpret_cast<const char*>(reply.data()), reply.size()))) {
      return state.SkipWithError("the socket closed");
    }
    if (!path.host_read()) return state.SkipWithError("a packet did not come out of the TUN");
    rtts.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(rtts.begin(), rtts.end());
  if (rtts.empty()) return;
  state.counters["p50_us"] = rtts[rtts.size() / 2];
  state.counters["p99_us"] = rtts[rtts.size() * 99 / 100];
}

BENCHMARK(Upload)->Arg(1400)->Arg(100)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(Download)->Arg(1400)->Arg(100)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(RoundTrip)->Arg(10)->Arg(0)->Iterations(300)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vantrel::client

BENCHMARK_MAIN();
