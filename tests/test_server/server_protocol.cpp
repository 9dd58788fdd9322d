#include "tests/test_server/server_protocol.hpp"

#include <cstring>

#include <sodium.h>

#include "protocol/codec.hpp"
#include "protocol/data_channel.hpp"
#include "protocol/frame_format.hpp"

namespace vantrel::test_server {
namespace {

namespace proto = protocol;

std::uint64_t load_be(const std::uint8_t* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

void put_address(std::vector<std::uint8_t>& out, const net::IpAddress& a) {
  if (a.is_v4()) {
    out.push_back(4);
    const auto b = a.to_v4().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  } else {
    out.push_back(6);
    const auto b = a.to_v6().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  }
}

void put_u16(std::vector<std::uint8_t>& out, std::size_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

}  // namespace

std::optional<ClientHello> parse_client_hello(std::span<const std::uint8_t> payload) {
  if (payload.size() < proto::kClientHelloFixedSize) return std::nullopt;
  const std::size_t n = load_be(payload.data(), 2);
  if (payload.size() != n + proto::kClientHelloFixedSize) return std::nullopt;
  const std::uint8_t* p = payload.data() + 2;
  ClientHello h;
  h.peer_id.assign(reinterpret_cast<const char*>(p), n);
  h.timestamp = load_be(p + n, 8);
  std::memcpy(h.identity_public_key.data(), p + n + 8, 32);
  std::memcpy(h.exchange_key.data(), p + n + 40, 32);
  const std::uint8_t* signature = p + n + 72;
  h.signature_valid = sodium_init() >= 0 &&
                      crypto_sign_verify_detached(signature, p, n + 72, h.identity_public_key.data()) == 0;
  return h;
}

std::vector<std::uint8_t> encode_server_config(const TunnelSettings& s) {
  std::vector<std::uint8_t> out;
  put_address(out, s.assigned_ip);
  put_u16(out, s.mtu);
  put_u16(out, s.routes.size());
  for (const auto& [address, prefix] : s.routes) {
    put_address(out, address);
    out.push_back(prefix);
  }
  put_u16(out, s.dns_servers.size());
  for (const auto& a : s.dns_servers) put_address(out, a);
  put_u16(out, s.fallbacks.size());
  for (const auto& a : s.fallbacks) put_address(out, a);
  return out;
}

ServerAgreement agree(const ClientHello& hello, const TunnelSettings& settings) {
  if (sodium_init() < 0) std::abort();
  proto::SecretBuffer<32> secret;
  randombytes_buf(secret.data(), secret.size());
  Key32 server_exchange_key;
  crypto_scalarmult_base(server_exchange_key.data(), secret.data());
  proto::SecretBuffer<32> shared;
  if (crypto_scalarmult(shared.data(), secret.data(), hello.exchange_key.data()) != 0) {
    proto::wipe_secret(shared.data(), shared.size());
  }
  ServerAgreement a{{}, proto::derive_session_keys(shared.span(), hello.exchange_key, server_exchange_key)};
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

void ServerChannel::append_frame(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> ip_packet) {
  // Header, nonce, ciphertext and tag go straight into `out`.
  const auto nonce = proto::counter_nonce(counter_++);
  const std::size_t payload_size = proto::kNonceSize + ip_packet.size() + proto::kTagSize;
  const std::size_t at = out.size();
  out.resize(at + proto::kHeaderSize + payload_size);
  std::uint8_t* frame = out.data() + at;
  const std::uint32_t length = static_cast<std::uint32_t>(payload_size + 1);
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
  frame[4] = static_cast<std::uint8_t>(proto::PacketType::Data);
  std::memcpy(frame + proto::kHeaderSize, nonce.data(), nonce.size());
  unsigned long long sealed_len = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(frame + proto::kHeaderSize + proto::kNonceSize, &sealed_len,
                                            ip_packet.data(), ip_packet.size(), nullptr, 0, nullptr, nonce.data(),
                                            seal_key_.data());
}

std::optional<Bytes> ServerChannel::open(const proto::Packet& packet) const {
  return proto::open_data_packet(open_key_.span(), packet);
}

}  // namespace vantrel::test_server
