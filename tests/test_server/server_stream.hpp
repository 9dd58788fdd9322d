// The server's end of one connection: plain TCP, or TLS over it once
// accepted, with the three ways the server can end it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "client/src/connection/transport_stream.hpp"
#include "tests/test_server/options.hpp"

namespace vantrel::test_server {

using TcpSocket = asio::ip::tcp::socket;
using TlsSocket = asio::ssl::stream<TcpSocket>;
using client::IoResult;
using error_code = boost::system::error_code;

class ServerStream {
 public:
  explicit ServerStream(TcpSocket socket) : stream_(client::AsioStream<TcpSocket>(std::move(socket))) {}

  // The TLS server handshake; the stream is TLS from then on.
  asio::awaitable<error_code> tls_accept(asio::ssl::context& context);
  // The server name the client sent, once TLS is up; nullopt when none.
  std::optional<std::string> sni();

  // 0 at the end of the stream (for TLS only after close_notify).
  asio::awaitable<IoResult> read_some(std::span<std::uint8_t> buf);
  asio::awaitable<error_code> write_all(std::span<const std::uint8_t> data);
  // Ends the connection as `mode` says; no other operation may be pending.
  asio::awaitable<void> close(CloseMode mode);

 private:
  TcpSocket& tcp();
  // Read and written as the client's streams are.
  std::variant<client::AsioStream<TcpSocket>, client::AsioStream<TlsSocket>> stream_;
};

}  // namespace vantrel::test_server
