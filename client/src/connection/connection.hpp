// One attempt to reach one server endpoint: TCP, optionally TLS, then the
// handshake. No timer, no retry, nothing kept between calls: the session
// bounds each attempt and may abandon it at any wait, which closes the
// socket and leaves nothing behind.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "client/src/connection/handshake.hpp"
#include "client/src/connection/session_config.hpp"
#include "client/src/connection/tcp_connect.hpp"
#include "common/error.hpp"

namespace vantrel::client {

// Connects to `config.server_endpoint` (logging "Connecting to server at {}
// (bypass: {})"), wraps the connection in TLS when `tls` or `stealth` is set
// (server name: `sni_host`, else the endpoint's host name or address), and
// runs the handshake over it. The errors of the TCP and TLS steps carry
// their own messages; the handshake's come back unchanged, so that a
// rejection's outermost message is "handshake_rejected:{}". `config` must
// outlive the call.
asio::awaitable<Result<HandshakeResult>> connect_to_server(const SessionConfig& config);
// The same with name resolution put in by the caller.
asio::awaitable<Result<HandshakeResult>> connect_to_server(const SessionConfig& config, const HostResolver& resolve);

}  // namespace vantrel::client
