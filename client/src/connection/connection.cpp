#include "client/src/connection/connection.hpp"

#include <string>

#include "client/src/connection/tls_stream.hpp"
#include "common/log.hpp"
#include "common/net.hpp"

namespace vantrel::client {
namespace {
constexpr log::Target kLog("vantrel_client::connection");

// Without `sni_host`: the host name, or the address (no brackets).
std::string tls_server_name(const net::Endpoint& endpoint) {
  if (const std::string* name = endpoint.name()) return *name;
  return net::address_text(*endpoint.address());
}

// Each of these borrows the settings of one attempt (and the resolver) from
// its caller, which awaits it at once.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

// The connected stream: TCP, wrapped in TLS when `bypass`.
asio::awaitable<Result<TransportStream>> open_stream(const SessionConfig& config, const HostResolver& resolve,
                                                     bool bypass) {
  auto socket = co_await connect_tcp(config.server_endpoint, resolve);
  if (!socket) co_return std::unexpected(std::move(socket.error()));
  if (!bypass) co_return TransportStream(TcpStream(std::move(*socket)));
  std::string server_name = config.sni_host ? *config.sni_host : tls_server_name(config.server_endpoint);
  auto tls = co_await connect_tls(std::move(*socket), std::move(server_name));
  if (!tls) co_return std::unexpected(std::move(tls.error()));
  co_return TransportStream(std::move(*tls));
}

}  // namespace

asio::awaitable<Result<HandshakeResult>> connect_to_server(const SessionConfig& config) {
  const HostResolver resolve = system_resolver();
  auto result = co_await connect_to_server(config, resolve);
  co_return result;
}

asio::awaitable<Result<HandshakeResult>> connect_to_server(const SessionConfig& config, const HostResolver& resolve) {
  const bool bypass = config.tls || config.stealth;
  kLog.info("Connecting to server at {} (bypass: {})", config.server_endpoint, bypass);
  auto stream = co_await open_stream(config, resolve, bypass);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  auto result = co_await perform_handshake(std::move(*stream), config);
  co_return result;
}

// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

}  // namespace vantrel::client
