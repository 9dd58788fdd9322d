// The server's side of the tunnel protocol, for the test server and for
// tests that play the server in-process: the ClientHello as the server reads
// it, the ServerHello it answers with, and the Data channel with the keys
// mirrored (seal with server-to-client, open with client-to-server).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/bytes.hpp"
#include "common/net.hpp"
#include "protocol/packet.hpp"
#include "protocol/session_keys.hpp"

namespace vantrel::test_server {

using Key32 = std::array<std::uint8_t, 32>;

struct ClientHello {
  std::string peer_id;
  std::uint64_t timestamp = 0;
  Key32 identity_public_key{};
  Key32 exchange_key{};
  bool signature_valid = false;  // Ed25519 over peer_id ‖ timestamp ‖ both keys
};

// The ClientHello in `payload`, or nullopt when it has not that shape
// (length prefix and size disagree).
std::optional<ClientHello> parse_client_hello(std::span<const std::uint8_t> payload);

// What the server assigns to a client.
struct TunnelSettings {
  net::IpAddress assigned_ip = boost::asio::ip::make_address("10.8.0.2");
  std::uint16_t mtu = 1400;
  std::vector<std::pair<net::IpAddress, std::uint8_t>> routes;
  std::vector<net::IpAddress> dns_servers;
  std::vector<net::IpAddress> fallbacks;
};

// The server configuration record of a ServerHello.
std::vector<std::uint8_t> encode_server_config(const TunnelSettings& settings);

// The server's answer to `hello`: a fresh X25519 key pair, the ServerHello
// payload (exchange key ‖ record) and the session keys both sides derive.
struct ServerAgreement {
  std::vector<std::uint8_t> server_hello_payload;
  protocol::SessionKeys keys;
};
ServerAgreement agree(const ClientHello& hello, const TunnelSettings& settings);

// A whole frame of `type` carrying `payload`.
Bytes frame_of(protocol::PacketType type, std::span<const std::uint8_t> payload);

// The Data channel seen from the server.
class ServerChannel {
 public:
  explicit ServerChannel(const protocol::SessionKeys& keys);
  // The Data frame of one IP packet; the send counter advances.
  Bytes seal_frame(std::span<const std::uint8_t> ip_packet);
  // The same frame, sealed in place at the end of `out`.
  void append_frame(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> ip_packet);
  // The IP packet of a Data packet, or nullopt when it does not open.
  std::optional<Bytes> open(const protocol::Packet& packet) const;
  std::uint64_t sent() const { return counter_; }

 private:
  protocol::Key seal_key_;
  protocol::Key open_key_;
  std::uint64_t counter_ = 0;
};

}  // namespace vantrel::test_server
