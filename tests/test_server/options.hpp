// The test server's command line.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "common/net.hpp"
#include "tests/test_server/server_protocol.hpp"

namespace vantrel::test_server {

enum class Mode { Echo, Tun };
// How the server ends a connection it closes (--close-after, SIGUSR1):
// graceful sends TLS close_notify (with TLS) and then FIN; drop sends FIN
// without close_notify; reset sends RST.
enum class CloseMode { Graceful, Drop, Reset };

struct Options {
  net::SocketAddress listen;
  std::optional<std::string> tls_cert;  // PEM chain; TLS when set (with tls_key)
  std::optional<std::string> tls_key;
  std::optional<std::string> peer_id;  // allowed peer id; any when unset
  std::optional<Key32> peer_key;       // allowed identity public key; any when unset
  std::string reject_reason = "access denied";
  TunnelSettings tunnel;
  Mode mode = Mode::Echo;
  net::IpAddress tun_address = boost::asio::ip::make_address("10.8.0.1");
  unsigned tun_prefix = 24;
  std::optional<std::uint16_t> tun_mtu;  // of the server's own TUN interface; the announced MTU when unset
  std::optional<double> close_after;     // seconds after the ServerHello
  std::size_t junk_packets = 0;          // sealed one-byte packets sent first, each refused by the client's TUN
  CloseMode close_mode = CloseMode::Graceful;
};

// The options, or the message to print (usage errors); exits itself for --help.
Result<Options> parse_options(int argc, char** argv);

}  // namespace vantrel::test_server
