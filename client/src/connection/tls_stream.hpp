// The TLS variant of TransportStream: a TLS 1.2/1.3 client over the
// connected TCP socket, verified against the system's root certificates.
//
// Every call builds everything anew (root store, TLS configuration), so a
// changed certificate store counts at the next attempt and no session is
// resumed across attempts.
#pragma once

#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "client/src/connection/root_certs.hpp"
#include "client/src/connection/tcp_connect.hpp"
#include "client/src/connection/transport_stream.hpp"
#include "common/error.hpp"

namespace vantrel::client {

using TlsSocket = asio::ssl::stream<TcpSocket>;

// A TLS client stream and the configuration it was made from. Reads return
// 0 only after the server's close_notify; a TCP end without it is an error
// (stream_truncated). A completed write has been handed to the socket.
class TlsStream {
 public:
  TlsStream(asio::ssl::context context, TcpSocket socket)
      : context_(std::move(context)), stream_(TlsSocket(std::move(socket), context_)) {}
  TlsStream(TlsStream&&) noexcept = default;
  TlsStream& operator=(TlsStream&&) noexcept = default;

  asio::awaitable<IoResult> read_some(std::span<std::uint8_t> buf) { return stream_.read_some(buf); }
  asio::awaitable<IoResult> write_some(std::span<const std::uint8_t> data) { return stream_.write_some(data); }
  TlsSocket& socket() { return stream_.get(); }

 private:
  asio::ssl::context context_;  // declared first: outlives the stream
  AsioStream<TlsSocket> stream_;
};

// A new TLS client configuration over a root store holding `roots`, in
// order: TLS 1.2 and 1.3, peer verification on, no client certificate, no
// ALPN. "Failed to add cert" over OpenSSL's error for the first
// certificate the store refuses.
Result<asio::ssl::context> make_tls_client_context(const std::vector<CertDer>& roots);

// Loads the root certificates, builds the configuration, and runs the TLS
// handshake over `socket` for `server_name` (a DNS name: verified and sent
// as SNI; an IP address text: verified, no SNI). Errors, in this order:
// "Failed to load native certs", "Failed to add cert", "Invalid SNI
// hostname" (no cause), "TLS handshake failed" (over the I/O, TLS or
// verification error). Logs "✅ TLS handshake complete (SNI: {})".
asio::awaitable<Result<TlsStream>> connect_tls(TcpSocket socket, std::string server_name);

}  // namespace vantrel::client
