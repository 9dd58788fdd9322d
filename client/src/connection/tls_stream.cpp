/*
 * Builds a fresh OpenSSL client configuration from DER root certificates and runs a client TLS
 * handshake over an already connected TCP socket. connect_tls goes through a fixed sequence: it
 * loads the roots, builds the context through add_root, parses the server name, wraps the socket,
 * applies the name through apply_server_name, and then awaits the handshake. Each step returns
 * early with its own error, which sets the order in which failures are reported. openssl_error and
 * handshake_error turn OpenSSL's thread-local error queue and verification result into Error
 * values, and both leave that queue empty.
 */
#include "client/src/connection/tls_stream.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>

#include "client/src/connection/server_name.hpp"
#include "common/cancel.hpp"
#include "common/log.hpp"

namespace vantrel::client {
namespace {

constexpr log::Target kLog("vantrel_client::connection");

// The oldest error on OpenSSL's queue of this thread as an Error; the queue
// is left empty.
Error openssl_error(std::string_view fallback) {
  // ERR_get_error pops the oldest entry, and the clear drops any later ones so they cannot leak
  // into the next failure reported on this thread.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error(std::string(fallback));
  // ERR_error_string_n truncates to the buffer and always NUL-terminates, so a long message is cut
  // at 255 characters.
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return Error(text);
}

// Parses one DER certificate completely (no bytes behind it) and adds it.
Result<void> add_root(X509_STORE* store, const CertDer& der) {
  const unsigned char* p = der.data();
  // d2i_X509 advances p past the bytes it parsed. For example, 10 input bytes of which 6 form a
  // certificate leave p at data+6, and that certificate is refused below.
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert == nullptr) return std::unexpected(openssl_error("invalid certificate").context("Failed to add cert"));
  if (p != der.data() + der.size()) {
    X509_free(cert);
    return std::unexpected(Error("unexpected bytes after the certificate").context("Failed to add cert"));
  }
  // The store keeps its own reference to the certificate, so ours is released whether the add
  // succeeded or not.
  const int added = X509_STORE_add_cert(store, cert);
  X509_free(cert);
  if (added != 1) return std::unexpected(openssl_error("certificate refused").context("Failed to add cert"));
  return ok();
}

// Sets what the handshake verifies for `name`, and the SNI for a DNS name.
Result<void> apply_server_name(TlsSocket& stream, const ServerName& name) {
  SSL* ssl = stream.native_handle();
  if (name.kind == ServerName::Kind::Dns) {
    // Only subjectAltName DNS entries count, never the subject CN. A wildcard must be a whole
    // label, so "*.test" can match but "w*.test" cannot.
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    if (SSL_set1_host(ssl, name.dns.c_str()) != 1 || SSL_set_tlsext_host_name(ssl, name.dns.c_str()) != 1) {
      return std::unexpected(openssl_error("cannot set the server name"));
    }
    return ok();
  }
  // An IP address is checked against the certificate's IP SANs by its text form, and no SNI is set
  // for it.
  const std::string ip = net::address_text(name.ip);
  if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), ip.c_str()) != 1) {
    return std::unexpected(openssl_error("cannot set the server address"));
  }
  return ok();
}

// The handshake's failure, with the verification result when that was it.
Error handshake_error(TlsSocket& stream, const error_code& ec) {
  // The queue may still hold entries from the failed handshake; the verification result is read
  // from the SSL object instead.
  ERR_clear_error();
  const long verify = SSL_get_verify_result(stream.native_handle());
  if (verify != X509_V_OK) {
    return Error(fmt::format("{}: {}", ec.message(), X509_verify_cert_error_string(verify)), std::error_code(ec));
  }
  // "stream truncated" alone does not say whose end it was: a server that
  // does not speak TLS typically closes on our hello.
  if (ec == asio::ssl::error::stream_truncated) {
    return Error(fmt::format("the server closed the connection during the TLS handshake ({})", ec.message()),
                 std::error_code(ec));
  }
  return Error::from(ec);
}

}  // namespace

Result<asio::ssl::context> make_tls_client_context(const std::vector<CertDer>& roots) {
  asio::ssl::context context(asio::ssl::context::tls_client);
  SSL_CTX* ctx = context.native_handle();
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (const CertDer& der : roots) {
    if (auto added = add_root(store, der); !added) return std::unexpected(std::move(added.error()));
  }
  // These lines allow only TLS 1.2 and 1.3. Turning off the session cache means nothing is stored
  // for resumption.
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  // With verify_peer, a chain or name check failure aborts the handshake, and
  // SSL_get_verify_result then says why.
  context.set_verify_mode(asio::ssl::verify_peer);
  return context;
}

asio::awaitable<Result<TlsStream>> connect_tls(TcpSocket socket, std::string server_name) {
  // The roots are loaded before the name is parsed, so a missing certificate file is reported even
  // when the name is also invalid.
  auto roots = load_native_certs();
  if (!roots) co_return std::unexpected(std::move(roots.error()).context("Failed to load native certs"));
  auto context = make_tls_client_context(*roots);
  if (!context) co_return std::unexpected(std::move(context.error()));
  const auto name = parse_server_name(server_name);
  // The socket is destroyed on this return, so the TCP connection closes without any TLS bytes
  // being sent.
  if (!name) co_return fail("Invalid SNI hostname");

  // The context moves into TlsStream, which keeps it alive as long as the SSL stream that refers
  // to it.
  TlsStream tls(std::move(*context), std::move(socket));
  if (auto applied = apply_server_name(tls.socket(), *name); !applied) {
    co_return std::unexpected(std::move(applied.error()).context("TLS handshake failed"));
  }
  auto [ec] =
      co_await tls.socket().async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  // A cancellation is first handed to throw_if_cancelled with the coroutine's cancellation state,
  // before it could be reported as an ordinary handshake failure.
  if (is_cancellation(ec)) {
    throw_if_cancelled(co_await asio::this_coro::cancellation_state);
  }
  if (ec) co_return std::unexpected(handshake_error(tls.socket(), ec).context("TLS handshake failed"));
  kLog.info("✅ TLS handshake complete (SNI: {})", server_name);
  co_return std::move(tls);
}

}  // namespace vantrel::client
