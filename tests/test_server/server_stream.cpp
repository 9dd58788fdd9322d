/*
 * The server end of one connection, held in a variant that starts as plain TCP and is replaced by
 * a TLS stream over the same socket when tls_accept runs. Reads and writes dispatch through
 * std::visit to whichever alternative is live, and tcp() reaches the underlying socket in either
 * case. close chooses between an abortive reset, a TLS close whose wait is bounded, and a plain
 * TCP shutdown.
 */
#include "tests/test_server/server_stream.hpp"

#include <openssl/ssl.h>

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vantrel::test_server {
namespace {
// How long a graceful TLS close waits for the client's answer.
constexpr std::chrono::seconds kShutdownWait{2};
}  // namespace

TcpSocket& ServerStream::tcp() {
  if (auto* tls = std::get_if<client::AsioStream<TlsSocket>>(&stream_)) return tls->get().next_layer();
  return std::get<client::AsioStream<TcpSocket>>(stream_).get();
}

asio::awaitable<error_code> ServerStream::tls_accept(asio::ssl::context& context) {
  // The socket is moved out before emplace, because emplace destroys the current alternative and
  // the reference from tcp() would dangle.
  TcpSocket socket = std::move(tcp());
  auto& tls = stream_.emplace<client::AsioStream<TlsSocket>>(TlsSocket(std::move(socket), context)).get();
  auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

std::optional<std::string> ServerStream::sni() {
  auto* tls = std::get_if<client::AsioStream<TlsSocket>>(&stream_);
  if (tls == nullptr) return std::nullopt;
  // OpenSSL returns null here when the client's hello carried no host name.
  const char* name = SSL_get_servername(tls->get().native_handle(), TLSEXT_NAMETYPE_host_name);
  if (name == nullptr) return std::nullopt;
  return std::string(name);
}

asio::awaitable<IoResult> ServerStream::read_some(std::span<std::uint8_t> buf) {
  return std::visit([buf](auto& s) { return s.read_some(buf); }, stream_);
}

asio::awaitable<error_code> ServerStream::write_all(std::span<const std::uint8_t> data) {
  auto written = co_await std::visit([data](auto& s) { return vantrel::write_all(s, data); }, stream_);
  // A successful write maps to an empty error_code, so callers test only for an error.
  co_return written ? error_code{} : written.error();
}

asio::awaitable<void> ServerStream::close(CloseMode mode) {
  error_code ignored;
  if (mode == CloseMode::Reset) {
    // Linger on with a zero timeout makes close send a reset instead of a normal FIN.
    tcp().set_option(asio::socket_base::linger(true, 0), ignored);
    tcp().close(ignored);
    co_return;
  }
  auto* tls = std::get_if<client::AsioStream<TlsSocket>>(&stream_);
  if (mode == CloseMode::Graceful && tls != nullptr) {
    // close_notify out; the wait for the client's answer is bounded.
    asio::steady_timer timer(co_await asio::this_coro::executor, kShutdownWait);
    // Whichever finishes first, the close_notify exchange or the two-second timer, ends the wait
    // and the other is cancelled; neither result is checked.
    co_await asio::experimental::make_parallel_group(tls->get().async_shutdown(asio::deferred),
                                                     timer.async_wait(asio::deferred))
        .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  }
  // Reached for every mode but Reset, including Graceful after the TLS wait and Graceful on plain
  // TCP.
  tcp().shutdown(asio::socket_base::shutdown_both, ignored);
  tcp().close(ignored);
}

}  // namespace vantrel::test_server
