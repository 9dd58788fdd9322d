/*
 * Plays the server's side of the handshake and the Data phase. parse_client_hello reads the
 * ClientHello and verifies its signature. agree makes a fresh X25519 key pair, derives the session
 * keys and builds the ServerHello payload. ServerChannel seals and opens Data frames with those
 * keys, and frame_of wraps a payload as one encoded packet.
 */
#include "tests/test_server/server_protocol.hpp"

#include <algorithm>
#include <cstring>

#include <sodium.h>

#include "protocol/codec.hpp"
#include "protocol/data_channel.hpp"
#include "protocol/frame_format.hpp"
#include "protocol/wire.hpp"

namespace vantrel::test_server {
namespace {

namespace proto = protocol;

// Tags each address with its version, 4 followed by 4 bytes or 6 followed by 16, so the reader
// knows how many bytes follow.
void put_address(proto::WireWriter& out, const net::IpAddress& a) {
  if (a.is_v4()) {
    out.u8(4).bytes(a.to_v4().to_bytes());
  } else {
    out.u8(6).bytes(a.to_v6().to_bytes());
  }
}

}  // namespace

std::optional<ClientHello> parse_client_hello(std::span<const std::uint8_t> payload) {
  proto::WireReader in(payload);
  const auto n = in.u16();
  // The length prefix fixes the total size: with a 5-byte peer id the payload must be exactly 5 +
  // kClientHelloFixedSize bytes. Any other size is refused before any other field is read.
  if (!n || payload.size() != *n + proto::kClientHelloFixedSize) return std::nullopt;
  // Every field is there now: the size says so.
  const std::size_t signed_from = in.taken();
  ClientHello h;
  const auto peer_id = *in.bytes(*n);
  h.peer_id.assign(peer_id.begin(), peer_id.end());
  h.timestamp = *in.u64();
  const auto identity_key = *in.bytes(h.identity_public_key.size());
  std::copy(identity_key.begin(), identity_key.end(), h.identity_public_key.begin());
  const auto exchange_key = *in.bytes(h.exchange_key.size());
  std::copy(exchange_key.begin(), exchange_key.end(), h.exchange_key.begin());
  const auto signed_part = payload.subspan(signed_from, in.taken() - signed_from);
  const auto signature = *in.bytes(proto::kSignatureSize);
  // The signature is checked against the identity key carried in this same hello, so it shows only
  // that the sender holds that key. refusal decides which ids and keys are allowed in.
  h.signature_valid =
      sodium_init() >= 0 && crypto_sign_verify_detached(signature.data(), signed_part.data(), signed_part.size(),
                                                        h.identity_public_key.data()) == 0;
  return h;
}

std::vector<std::uint8_t> encode_server_config(const TunnelSettings& s) {
  std::vector<std::uint8_t> record;
  proto::WireWriter out(record);
  put_address(out, s.assigned_ip);
  // Counts go out as 16-bit values. For example, an IPv4 assigned address, one IPv4 route and no
  // DNS servers or fallbacks give 5 + 2 + 2 + 6 + 2 + 2 = 19 bytes.
  out.u16(s.mtu).u16(static_cast<std::uint16_t>(s.routes.size()));
  for (const auto& [address, prefix] : s.routes) {
    put_address(out, address);
    out.u8(prefix);
  }
  out.u16(static_cast<std::uint16_t>(s.dns_servers.size()));
  for (const auto& a : s.dns_servers) put_address(out, a);
  out.u16(static_cast<std::uint16_t>(s.fallbacks.size()));
  for (const auto& a : s.fallbacks) put_address(out, a);
  return record;
}

ServerAgreement agree(const ClientHello& hello, const TunnelSettings& settings) {
  // sodium_init must succeed before the random and key functions are used; when it fails, the
  // server stops at once.
  if (sodium_init() < 0) std::abort();
  proto::SecretBuffer<32> secret;
  randombytes_buf(secret.data(), secret.size());
  Key32 server_exchange_key;
  crypto_scalarmult_base(server_exchange_key.data(), secret.data());
  proto::SecretBuffer<32> shared;
  // When the exchange with the client's key fails, the shared buffer is wiped, and the session
  // keys are still derived from it.
  if (crypto_scalarmult(shared.data(), secret.data(), hello.exchange_key.data()) != 0) {
    proto::wipe_secret(shared.data(), shared.size());
  }
  ServerAgreement a{{}, proto::derive_session_keys(shared.span(), hello.exchange_key, server_exchange_key)};
  // The payload is the server's 32-byte public exchange key followed by the configuration record.
  a.server_hello_payload.assign(server_exchange_key.begin(), server_exchange_key.end());
  const auto record = encode_server_config(settings);
  a.server_hello_payload.insert(a.server_hello_payload.end(), record.begin(), record.end());
  return a;
}

Bytes frame_of(proto::PacketType type, std::span<const std::uint8_t> payload) {
  auto packet = proto::Packet::create(type, Bytes::copy_of(payload));
  return proto::encode_packet(*packet);
}

ServerChannel::ServerChannel(const proto::SessionKeys& keys)
    : seal_key_(keys.server_to_client), open_key_(keys.client_to_server) {}

Bytes ServerChannel::seal_frame(std::span<const std::uint8_t> ip_packet) {
  std::vector<std::uint8_t> frame;
  append_frame(frame, ip_packet);
  return Bytes::from(std::move(frame));
}

// Appends instead of returning a frame, so that writer can gather many queued frames into one
// buffer and send them in one write.
void ServerChannel::append_frame(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> ip_packet) {
  (void)proto::append_data_frame(seal_key_.span(), counter_, ip_packet, out);
}

std::optional<Bytes> ServerChannel::open(const proto::Packet& packet) const {
  return proto::open_data_packet(open_key_.span(), packet);
}

}  // namespace vantrel::test_server
