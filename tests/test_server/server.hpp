// The test server's connections: TLS (optional), the handshake as the server
// side plays it, and the Data phase in echo or TUN mode.
//
// The server runs on one thread (one io_context), but for a second one in
// TUN mode that writes bursts of packets to the TUN, where the kernel
// delivers them. ServerState is touched only from the first thread, except
// where a field says otherwise. Every event is one line on
// stdout ("conn=3 tls sni=vpn.test"), flushed at once, so that tests can
// wait for it.
#pragma once

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "common/bytes.hpp"
#include "common/channel.hpp"
#include "platform/src/tun/tun_io.hpp"
#include "tests/test_server/options.hpp"

namespace vantrel::test_server {

template <class... A>
void event(fmt::format_string<A...> f, A&&... args) {
  fmt::print("{}\n", fmt::format(f, std::forward<A>(args)...));
  std::fflush(stdout);
}

struct ServerState {
  Options options;
  std::optional<asio::ssl::context> tls;
  // SIGUSR1 fires every live connection's closer.
  std::map<int, Sender<Unit>> closers;
  // TUN mode: the interface's write half, written by the connections'
  // readers and by the TUN writing thread (each write one whole packet; the
  // readers write only while that thread has nothing left to write).
  std::unique_ptr<platform::TunWriteHalf> tun_writer;
  // TUN mode: packets for the TUN writing thread, and how many of those it
  // has not written yet (both threads).
  Sender<IpPacket> tun_tx;
  std::atomic<std::size_t> tun_pending{0};
  // TUN mode: the connection that gets the TUN's packets (the latest
  // established one).
  std::optional<std::pair<int, Sender<IpPacket>>> tun_owner;
};

// Serves one accepted connection until it ends; never throws.
asio::awaitable<void> serve_connection(ServerState& state, asio::ip::tcp::socket socket, int id);

}  // namespace vantrel::test_server
