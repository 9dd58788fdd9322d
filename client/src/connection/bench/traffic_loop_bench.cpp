// Throughput of the traffic loop over loopback TCP against the test server
// in echo mode, printed beside plain TCP carrying the same bytes (an echo
// peer in this process, the same 1,400-byte writes) in the same run.
//
//   traffic_loop_bench [packets] [packet size]     (default 200000 1400)
//
// Needs root: it runs in a network namespace of its own. Not a test.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "client/src/connection/connection.hpp"
#include "client/src/connection/traffic_loop.hpp"
#include "common/block_on.hpp"
#include "common/runtime.hpp"
#include "tests/support/netns.hpp"
#include "tests/test_server/test_server_process.hpp"

namespace vantrel::client {
namespace {

using Clock = std::chrono::steady_clock;
using asio::ip::tcp;

// One benchmark's shape: the packet count and the size of each packet in bytes.
struct Run {
  std::size_t packets;
  std::size_t size;
};

// Throughput counts one direction only, since the same bytes come back. For example, 200000 × 1400
// bytes in 2 s gives 1120 Mbit/s.
void report(const char* what, const Run& run, Clock::duration took) {
  const double seconds = std::chrono::duration<double>(took).count();
  const double bytes = double(run.packets) * double(run.size);
  fmt::print("{:<44} {:>9.1f} Mbit/s each way  {:>9.0f} packets/s  ({:.2f} s)\n", what, bytes * 8 / seconds / 1e6,
             double(run.packets) / seconds, seconds);
}

// Packets into the loop's queue, echoes out of its inbound channel.
Clock::duration loop_echo(const Run& run, const vantrel::testing::TestServer& server, const SessionConfig& config) {
  // A failed connect ends the process with status 1, because there is nothing to measure without
  // it.
  auto connected = block_on(connect_to_server(config));
  if (!connected) {
    fmt::print(stderr, "connect: {}\n", connected.error().full());
    std::exit(1);
  }
  auto [conn_tx, conn_rx] = channel<IpPacket>(512);
  auto [inbound_tx, inbound_rx] = channel<IpPacket>(1024);
  // The loop runs until the stop sender is reset below; only then is it joined.
  auto [stop_tx, stop_rx] = oneshot();
  auto loop = spawn(Runtime::current().strand(),
                    run_traffic_loop(connected->keys, std::move(connected->stream), std::move(connected->received),
                                     std::move(conn_rx), std::move(inbound_tx), std::move(stop_rx)));
  // One packet is built before the timing starts; each send moves its own copy of it.
  const IpPacket packet = Bytes::from(std::vector<std::uint8_t>(run.size, 0x45));
  auto feed = [&]() -> asio::awaitable<void> {
    for (std::size_t i = 0; i < run.packets; ++i) {
      IpPacket p = packet;
      co_await conn_tx.send(std::move(p));
    }
  };
  auto drain = [&]() -> asio::awaitable<std::size_t> {
    std::size_t n = 0;
    while (n < run.packets) {
      auto p = co_await inbound_rx.receive();
      if (!p) break;
      ++n;
    }
    co_return n;
  };
  // Timing runs from before the feeder is spawned until the last echo is drained. The joins after
  // it fall outside the measured time.
  const auto start = Clock::now();
  auto feeding = spawn(Runtime::current().strand(), feed());
  // Draining blocks this thread while the feeder runs on a strand. A closed inbound channel ends
  // the drain early and leaves the count short.
  const std::size_t echoed = block_on(drain());
  const auto took = Clock::now() - start;
  (void)block_on(feeding.join());
  stop_tx.reset();
  (void)block_on(loop.join());
  // On a short count, the test server's output lines are printed for diagnosis before exiting.
  if (echoed != run.packets) {
    fmt::print(stderr, "only {} of {} packets came back; server:\n", echoed, run.packets);
    for (const auto& l : server.lines()) fmt::print(stderr, "  {}\n", l);
    std::exit(1);
  }
  return took;
}

// The same bytes over a plain TCP connection to an echo peer.
Clock::duration plain_echo(const Run& run) {
  auto& rt = Runtime::current();
  // Port 0 lets the system choose a free port, which local_endpoint then reads back. The acceptor
  // is already listening once constructed.
  tcp::acceptor acceptor(rt.context(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const tcp::endpoint at = acceptor.local_endpoint();
  // The echo peer writes back exactly what each read returned. A read error, such as end of stream
  // after the client closes, ends the coroutine.
  auto echo = [&]() -> asio::awaitable<void> {
    tcp::socket peer = co_await acceptor.async_accept(asio::use_awaitable);
    peer.set_option(tcp::no_delay(true));
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      auto [ec, n] = co_await peer.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      co_await asio::async_write(peer, asio::buffer(buf.data(), n), asio::use_awaitable);
    }
  };
  auto echoing = spawn(rt.strand(), echo());
  tcp::socket client(rt.context());
  // The synchronous connect completes against the listening socket's backlog before the echo
  // coroutine accepts it.
  client.connect(at);
  // Nagle's delay is turned off so each 1,400-byte write leaves at once.
  client.set_option(tcp::no_delay(true));
  const std::vector<std::uint8_t> packet(run.size, 0x45);
  auto write = [&]() -> asio::awaitable<void> {
    for (std::size_t i = 0; i < run.packets; ++i) {
      co_await asio::async_write(client, asio::buffer(packet), asio::use_awaitable);
    }
  };
  auto read = [&]() -> asio::awaitable<std::size_t> {
    std::vector<std::uint8_t> buf(65536);
    std::size_t total = 0;
    // TCP does not keep write boundaries, so reading stops on the total byte count rather than on
    // a count of reads.
    while (total < run.packets * run.size) {
      auto [ec, n] = co_await client.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      total += n;
    }
    co_return total;
  };
  const auto start = Clock::now();
  auto writing = spawn(rt.strand(), write());
  const std::size_t got = block_on(read());
  const auto took = Clock::now() - start;
  (void)block_on(writing.join());
  // Closing the client makes the echo peer's read fail, which lets its join return.
  client.close();
  (void)block_on(echoing.join());
  if (got != run.packets * run.size) {
    fmt::print(stderr, "plain TCP echo came back short\n");
    std::exit(1);
  }
  return took;
}

// An optional third argument sets the runtime's thread count, default 4. std::stoul throws on text
// that is not a number.
int bench(int argc, char** argv) {
  const Run run{argc > 1 ? std::stoul(argv[1]) : 200000, argc > 2 ? std::stoul(argv[2]) : 1400};
  // The namespace is entered before the runtime and the server are created, so both live inside
  // it.
  vantrel::testing::enter_fresh_netns();
  Runtime rt(argc > 3 ? static_cast<unsigned>(std::stoul(argv[3])) : 4);
  const auto identity = vantrel::testing::TestIdentity::generate();
  // The server accepts only the peer id "bench" with this identity's public key; the config
  // carries the matching seed.
  vantrel::testing::TestServer server({"--peer-id", "bench", "--peer-key", identity.public_hex});
  SessionConfig config;
  config.server_endpoint = net::parse_endpoint(server.endpoint()).value();
  config.peer_id = "bench";
  config.identity_key = identity.seed_hex;

  fmt::print("{} packets of {} bytes, each sent and echoed back over loopback TCP\n", run.packets, run.size);
  // The two runs go one after the other on the same runtime, so they never compete for it.
  const auto loop_took = loop_echo(run, server, config);
  const auto plain_took = plain_echo(run);
  report("traffic loop <-> vantrel-test-server (echo)", run, loop_took);
  report("plain TCP <-> echo peer", run, plain_took);
  // The ratio is plain time over loop time, which is the loop's throughput as a fraction of plain
  // TCP's: 1.0 s plain and 2.0 s loop print 0.50.
  fmt::print("traffic loop / plain TCP: {:.2f}\n",
             std::chrono::duration<double>(plain_took).count() / std::chrono::duration<double>(loop_took).count());
  return 0;
}

}  // namespace
}  // namespace vantrel::client

int main(int argc, char** argv) { return vantrel::client::bench(argc, argv); }
