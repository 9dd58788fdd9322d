#include "client/src/connection/tcp_connect.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "common/log.hpp"

namespace vantrel::client {
namespace {

constexpr log::Target kLog("vantrel_client::connection");

int set_int_option(TcpSocket& socket, int level, int name, int value) {
  return ::setsockopt(socket.native_handle(), level, name, &value, sizeof value);
}

asio::awaitable<Result<std::vector<net::SocketAddress>>> candidates_for(const std::string& endpoint,
                                                                        const HostResolver& resolve) {
  if (auto literal = net::parse_socket_address(endpoint)) {
    co_return std::vector<net::SocketAddress>{*literal};
  }
  auto resolved = co_await resolve(endpoint);
  if (resolved && resolved->empty()) {
    co_return fail(fmt::format("{} resolved to no address", endpoint));
  }
  co_return resolved;
}

// Connects to each candidate in turn; the last refusal when none connects.
asio::awaitable<Result<TcpSocket>> connect_any(const std::vector<net::SocketAddress>& candidates) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  error_code last;
  for (const net::SocketAddress& candidate : candidates) {
    TcpSocket socket(ex);
    auto [ec] = co_await socket.async_connect(candidate, asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) {
      detail::throw_if_cancelled(co_await asio::this_coro::cancellation_state);
    }
    if (!ec) co_return std::move(socket);
    last = ec;
  }
  co_return std::unexpected(Error::from(last));
}

}  // namespace

HostResolver system_resolver() {
  return [](std::string host_port) { return net::lookup_host(std::move(host_port)); };
}

void set_tcp_keepalive(TcpSocket& socket) {
  (void)set_int_option(socket, SOL_SOCKET, SO_KEEPALIVE, 1);
  (void)set_int_option(socket, IPPROTO_TCP, TCP_KEEPIDLE, kKeepaliveIdleSeconds);
  (void)set_int_option(socket, IPPROTO_TCP, TCP_KEEPINTVL, kKeepaliveIntervalSeconds);
  (void)set_int_option(socket, IPPROTO_TCP, TCP_KEEPCNT, kKeepaliveProbes);
  kLog.debug("TCP keepalive enabled: idle={}s interval={}s probes={}", kKeepaliveIdleSeconds,
             kKeepaliveIntervalSeconds, kKeepaliveProbes);
}

asio::awaitable<Result<TcpSocket>> connect_tcp(const std::string& endpoint, const HostResolver& resolve) {
  const std::string failed = fmt::format("Failed to connect to {}", endpoint);
  auto candidates = co_await candidates_for(endpoint, resolve);
  if (!candidates) co_return std::unexpected(std::move(candidates.error()).context(failed));
  auto socket = co_await connect_any(*candidates);
  if (!socket) co_return std::unexpected(std::move(socket.error()).context(failed));

  if (set_int_option(*socket, IPPROTO_TCP, TCP_NODELAY, 1) != 0) {
    co_return std::unexpected(Error::from_errno(errno).context("Failed to set TCP_NODELAY"));
  }
  set_tcp_keepalive(*socket);
  kLog.info("✅ Connected via TCP");
  co_return std::move(*socket);
}

}  // namespace vantrel::client
