/*
 * Opens the TCP connection to the server in three steps. candidates_for turns the endpoint into
 * socket addresses, either the literal address or the resolver's list. connect_any tries those in
 * order on close-on-exec sockets. connect_tcp wraps any failure with the endpoint, then sets
 * TCP_NODELAY and keepalive. Each failed step is logged at DEBUG, and cancellation during a
 * connect is rethrown rather than counted as one more failed candidate.
 */
#include "client/src/connection/tcp_connect.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "common/cancel.hpp"
#include "common/log.hpp"

namespace vantrel::client {
namespace {

constexpr log::Target kLog("vantrel_client::connection");

// Sets one integer option on the raw descriptor and returns setsockopt's result: 0 on success, -1
// with errno set otherwise.
int set_int_option(TcpSocket& socket, int level, int name, int value) {
  return ::setsockopt(socket.native_handle(), level, name, &value, sizeof value);
}

std::string candidate_text(const net::SocketAddress& candidate) {
  return net::endpoint_text(net::Endpoint{candidate.address(), candidate.port()});
}

std::string candidates_text(const std::vector<net::SocketAddress>& candidates) {
  std::string out;
  for (const net::SocketAddress& candidate : candidates) {
    if (!out.empty()) out += ", ";
    out += candidate_text(candidate);
  }
  return out;
}

// The coroutines here borrow the endpoint, the resolver and the candidates
// from their callers, which await them at once.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

asio::awaitable<Result<std::vector<net::SocketAddress>>> candidates_for(const net::Endpoint& endpoint,
                                                                        const HostResolver& resolve) {
  // A literal address becomes the only candidate; the resolver is never called for it.
  if (auto literal = net::socket_address(endpoint)) {
    co_return std::vector<net::SocketAddress>{*literal};
  }
  const std::string& name = *endpoint.name();
  auto resolved = co_await resolve(name, endpoint.port);
  if (!resolved) {
    kLog.debug("Resolving {} failed: {}", name, resolved.error().full());
    // The resolver's error goes up unchanged; connect_tcp adds the "Failed to connect" context.
    co_return resolved;
  }
  // Turning an empty success into an error here means connect_any always receives at least one
  // candidate.
  if (resolved->empty()) {
    co_return fail(fmt::format("{} resolved to no address", net::endpoint_text(endpoint)));
  }
  kLog.debug("{} resolved to {}", name, candidates_text(*resolved));
  co_return resolved;
}

// A socket for `candidate`, close-on-exec from its creation: Asio opens
// sockets without the flag, and a child started meanwhile (resolvectl) would
// inherit the connection to the server.
error_code open_socket(TcpSocket& socket, const net::SocketAddress& candidate) {
  const asio::ip::tcp protocol = candidate.protocol();
  // SOCK_CLOEXEC is set in the same call that creates the descriptor, so at no moment can a
  // concurrent fork inherit it without the flag.
  const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) return error_code(errno, boost::system::system_category());
  error_code ec;
  socket.assign(protocol, fd, ec);
  // When assign fails the socket does not own the descriptor, so it is closed here by hand.
  if (ec) ::close(fd);
  return ec;
}

// Connects to each candidate in turn; the last failure when none connects.
asio::awaitable<Result<TcpSocket>> connect_any(const std::vector<net::SocketAddress>& candidates) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  error_code last;
  for (const net::SocketAddress& candidate : candidates) {
    // A fresh socket per candidate: a failed attempt's socket is closed when it leaves scope,
    // before the next candidate is tried.
    TcpSocket socket(ex);
    if (error_code opened = open_socket(socket, candidate)) {
      kLog.debug("No socket for {}: {}", candidate_text(candidate), opened.message());
      last = opened;
      continue;
    }
    // as_tuple returns the error instead of throwing, so an ordinary connect failure just moves on
    // to the next candidate.
    auto [ec] = co_await socket.async_connect(candidate, asio::as_tuple(asio::use_awaitable));
    if (is_cancellation(ec)) {
      // A cancelled connect is not recorded as a candidate failure; this throws when the
      // coroutine's cancellation state shows a request.
      throw_if_cancelled(co_await asio::this_coro::cancellation_state);
    }
    if (!ec) co_return std::move(socket);
    kLog.debug("TCP connection to {} failed: {}", candidate_text(candidate), ec.message());
    last = ec;
  }
  // Only the last candidate's error is returned; earlier ones appear only in the DEBUG log.
  co_return std::unexpected(Error::from(last));
}

}  // namespace

HostResolver system_resolver() {
  return [](std::string name, std::uint16_t port) { return net::lookup_host(std::move(name), port); };
}

// Each option is set on its own with its result discarded, so a kernel lacking one still gets the
// others. With 10 s idle and 3 probes 3 s apart, a silent peer is dropped after about 19 s,
// matching the 19000 ms TCP_USER_TIMEOUT.
void set_tcp_keepalive(TcpSocket& socket) {
  (void)set_int_option(socket, SOL_SOCKET, SO_KEEPALIVE, 1);
  (void)set_int_option(socket, IPPROTO_TCP, TCP_KEEPIDLE, kKeepaliveIdleSeconds);
  (void)set_int_option(socket, IPPROTO_TCP, TCP_KEEPINTVL, kKeepaliveIntervalSeconds);
  (void)set_int_option(socket, IPPROTO_TCP, TCP_KEEPCNT, kKeepaliveProbes);
  (void)set_int_option(socket, IPPROTO_TCP, TCP_USER_TIMEOUT, kUserTimeoutMs);
  kLog.debug("TCP keepalive enabled: idle={}s interval={}s probes={}", kKeepaliveIdleSeconds, kKeepaliveIntervalSeconds,
             kKeepaliveProbes);
}

asio::awaitable<Result<TcpSocket>> connect_tcp(const net::Endpoint& endpoint, const HostResolver& resolve) {
  // Built once, so every failure path below carries the same outer message.
  const std::string failed = fmt::format("Failed to connect to {}", endpoint);
  auto candidates = co_await candidates_for(endpoint, resolve);
  if (!candidates) co_return std::unexpected(std::move(candidates.error()).context(failed));
  auto socket = co_await connect_any(*candidates);
  if (!socket) co_return std::unexpected(std::move(socket.error()).context(failed));

  // Unlike the keepalive options, a failure here aborts the connection; returning drops the
  // socket, which closes it.
  if (set_int_option(*socket, IPPROTO_TCP, TCP_NODELAY, 1) != 0) {
    co_return std::unexpected(Error::from_errno(errno).context("Failed to set TCP_NODELAY"));
  }
  set_tcp_keepalive(*socket);
  kLog.info("✅ Connected via TCP");
  co_return std::move(*socket);
}

// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

}  // namespace vantrel::client
