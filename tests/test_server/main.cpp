// vantrel-test-server: the server side of the tunnel protocol, for tests and
// benchmarks. See server.hpp for its events and options.hpp for its command
// line.
//
// Start-up order: listen (in the caller's network namespace), then, in TUN
// mode, move into a network namespace of its own and create the TUN
// interface there, then print "listening port=N". Connections are served
// side by side, each until it ends; SIGUSR1 closes every live connection,
// SIGTERM and SIGINT stop the server.
#include <sched.h>

#include <csignal>
#include <cstdlib>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/src/tun/linux_tun.hpp"
#include "platform/src/tun/tun_device.hpp"
#include "tests/test_server/server.hpp"

namespace vantrel::test_server {
namespace {

using asio::ip::tcp;
using error_code = boost::system::error_code;

asio::awaitable<void> accept_loop(ServerState& st, tcp::acceptor& acceptor) {
  for (int id = 1;; ++id) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      event("accept failed: {}", ec.message());
      continue;
    }
    asio::co_spawn(acceptor.get_executor(), serve_connection(st, std::move(socket), id), asio::detached);
  }
}

asio::awaitable<void> signal_loop(ServerState& st, asio::signal_set& signals, asio::io_context& io) {
  for (;;) {
    auto [ec, sig] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    if (sig != SIGUSR1) {
      event("stopping");
      io.stop();
      co_return;
    }
    event("signal: closing {} connection(s)", st.closers.size());
    for (auto& [id, close_tx] : st.closers) (void)close_tx.try_send(Unit{});
  }
}

// The TUN reader hands each packet to the connection that owns the TUN,
// waiting while its queue is full (the kernel's queue of the interface fills
// meanwhile), and drops it only when no connection does. Connections write
// to the interface themselves (ServerState::tun_writer).
asio::awaitable<void> tun_reader(ServerState& st, std::unique_ptr<platform::TunReadHalf> tun, std::size_t mtu) {
  const std::size_t capacity = mtu + platform::kTunReadHeadroom;
  for (;;) {
    auto buf = std::make_shared_for_overwrite<std::uint8_t[]>(capacity);
    auto n = co_await tun->read(std::span(buf.get(), capacity));
    if (!n) {
      event("tun read failed: {}", n.error().full());
      co_return;
    }
    if (*n == 0) co_return;
    if (!st.tun_owner) continue;
    // A copy: the owner may change while this waits.
    Sender<IpPacket> owner = st.tun_owner->second;
    (void)co_await owner.send(Bytes::adopt(std::move(buf), *n));
  }
}
// The TUN writing thread's loop: writes what the connections hand over,
// everything waiting in one go, so that segments of one flow reach the
// kernel together.
asio::awaitable<void> tun_writer(ServerState& st, Receiver<IpPacket> rx) {
  std::vector<IpPacket> batch;
  const auto failed = [](const Error& e) { event("tun write failed: {}", e.full()); };
  while (auto packet = co_await rx.receive()) {
    batch.clear();
    batch.push_back(std::move(*packet));
    while (batch.size() < platform::kTunWriteBatch) {
      auto more = rx.try_receive();
      if (!more) break;
      batch.push_back(std::move(*more));
    }
    co_await st.tun_writer->write_batch(batch, failed);
    st.tun_pending.fetch_sub(batch.size(), std::memory_order_release);
  }
}

Result<void> start_tun(ServerState& st, asio::io_context& io, asio::io_context& tun_writing) {
  if (::unshare(CLONE_NEWNET) != 0) return std::unexpected(Error::from_errno(errno).context("unshare"));
  if (std::system("ip link set lo up") != 0) return fail("cannot bring lo up");
  const Options& o = st.options;
  const std::uint32_t mask = o.tun_prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - o.tun_prefix);
  platform::TunSettings settings{.name = "tun0",
                                 .address = o.tun_address.to_v4(),
                                 .netmask = asio::ip::address_v4(mask),
                                 .mtu = o.tun_mtu.value_or(o.tunnel.mtu)};
  auto tun = platform::open_tun(io.get_executor(), settings);
  if (!tun) return std::unexpected(std::move(tun.error()));
  auto halves = std::move(*tun).split();
  st.tun_writer = std::move(halves.writer);
  auto [tun_tx, tun_rx] = channel<IpPacket>(1024);
  st.tun_tx = std::move(tun_tx);
  asio::co_spawn(tun_writing, tun_writer(st, std::move(tun_rx)), asio::detached);
  asio::co_spawn(io, tun_reader(st, std::move(halves.reader), settings.mtu), asio::detached);
  event("tun name={} address={}/{}", settings.name, net::address_text(o.tun_address), o.tun_prefix);
  return ok();
}

Result<void> start_tls(ServerState& st) {
  auto& ctx = st.tls.emplace(asio::ssl::context::tls_server);
  SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
  error_code ec;
  ctx.use_certificate_chain_file(*st.options.tls_cert, ec);
  if (!ec) ctx.use_private_key_file(*st.options.tls_key, asio::ssl::context::pem, ec);
  if (ec) return std::unexpected(Error::from(ec).context("cannot load the TLS certificate or key"));
  return ok();
}

Result<void> listen(tcp::acceptor& acceptor, const tcp::endpoint& at) {
  error_code ec;
  acceptor.open(at.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(Error::from(ec).context("cannot listen"));
  return ok();
}

int run(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  auto options = parse_options(argc, argv);
  if (!options) {
    fmt::print(stderr, "vantrel-test-server: {}\n", options.error().full());
    return 2;
  }
  // Declared before the io_context: the coroutine frames that io_context
  // destroys at the end refer to it.
  ServerState st;
  st.options = std::move(*options);
  asio::io_context io(1);
  asio::io_context tun_writing(1);
  auto tun_writing_work = asio::make_work_guard(tun_writing);
  tcp::acceptor acceptor(io);
  Result<void> ready = st.options.tls_cert ? start_tls(st) : ok();
  if (ready) ready = listen(acceptor, st.options.listen);
  if (ready && st.options.mode == Mode::Tun) ready = start_tun(st, io, tun_writing);
  if (!ready) {
    fmt::print(stderr, "vantrel-test-server: {}\n", ready.error().full());
    return 1;
  }
  asio::signal_set signals(io, SIGUSR1, SIGTERM, SIGINT);
  event("listening port={}", acceptor.local_endpoint().port());
  asio::co_spawn(io, accept_loop(st, acceptor), asio::detached);
  asio::co_spawn(io, signal_loop(st, signals, io), asio::detached);
  std::thread tun_writing_thread([&tun_writing] { tun_writing.run(); });
  io.run();
  tun_writing.stop();
  tun_writing_thread.join();
  // Before the io_context it is registered with goes.
  st.tun_writer.reset();
  return 0;
}

}  // namespace
}  // namespace vantrel::test_server

int main(int argc, char** argv) { return vantrel::test_server::run(argc, argv); }
