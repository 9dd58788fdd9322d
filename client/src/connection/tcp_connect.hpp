// The TCP step of a server connection: candidates, connect, socket options.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "client/src/connection/transport_stream.hpp"
#include "common/error.hpp"
#include "common/net.hpp"

namespace vantrel::client {

using TcpSocket = asio::ip::tcp::socket;
// The plain TCP variant of TransportStream.
using TcpStream = AsioStream<TcpSocket>;

// Name resolution as the connection uses it: a host name and the port to
// the candidate addresses in the resolver's order. The default is
// net::lookup_host (the system resolver on the blocking pool); tests put
// their own in.
using HostResolver =
    std::function<asio::awaitable<Result<std::vector<net::SocketAddress>>>(std::string name, std::uint16_t port)>;
HostResolver system_resolver();

// Keepalive probing as the connection wants it.
inline constexpr int kKeepaliveIdleSeconds = 10;
inline constexpr int kKeepaliveIntervalSeconds = 3;
inline constexpr int kKeepaliveProbes = 3;
// How long sent data may stay unacknowledged before the kernel fails the
// connection: the keepalive budget again. Probes are held off while data is
// in flight (a Ping awaiting its ack, tunnel traffic), so without this bound
// a dead path would only be noticed at the retransmission limit, after about
// 15 minutes.
inline constexpr int kUserTimeoutMs = (kKeepaliveIdleSeconds + kKeepaliveIntervalSeconds * kKeepaliveProbes) * 1000;

// Sets SO_KEEPALIVE, TCP_KEEPIDLE/KEEPINTVL/KEEPCNT and TCP_USER_TIMEOUT,
// each on its own; a refused option is ignored. Always logs the DEBUG line.
// Never fails.
void set_tcp_keepalive(TcpSocket& socket);

// Connects to `endpoint`: an address is the only candidate and is not
// looked up; a host name goes to `resolve`, at every call. The candidates
// are tried in order, each on a close-on-exec socket; the first that
// connects wins. Then TCP_NODELAY and keepalive, and "✅ Connected via TCP".
// Errors: "Failed to connect to {endpoint}" over the resolver's error, over
// "resolved to no address", or over the last candidate's connect error;
// "Failed to set TCP_NODELAY" over the OS error. The socket is closed on
// every failure and when the caller abandons the call.
asio::awaitable<Result<TcpSocket>> connect_tcp(const net::Endpoint& endpoint, const HostResolver& resolve);

}  // namespace vantrel::client
