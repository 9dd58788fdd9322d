/*
 * Seals outgoing IP packets into Data frames and opens received Data payloads with libsodium's
 * ChaCha20-Poly1305. append_data_frame grows the caller's batch vector, writes the frame header,
 * then lets seal_payload_into write the counter nonce and have encrypt_into seal the plaintext in
 * place behind it. encrypt_payload seals into a fresh buffer instead. open_data_packet splits a
 * received payload into its 12-byte nonce and sealed part for decrypt_payload. The caller owns the
 * send counter, which advances once per frame attempt, refused ones included.
 */
#include "protocol/data_channel.hpp"

#include <memory>

#include <sodium.h>

#include "common/log.hpp"
#include "protocol/codec.hpp"

namespace vantrel::protocol {
namespace {

constexpr log::Target kLog("vantrel_client::connection");

bool sodium_ready() {
  // The function-local static runs sodium_init once, and a failed init is remembered, so
  // encrypt_into and decrypt_payload fail from then on instead of retrying.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Seals into out[0, plaintext + tag). The cipher state lives and is wiped
// inside libsodium for this one call.
Result<void> encrypt_into(KeyView key, NonceView nonce, std::span<const std::uint8_t> plaintext, std::uint8_t* out) {
  unsigned long long out_len = 0;
  if (!sodium_ready() ||
      crypto_aead_chacha20poly1305_ietf_encrypt(out, &out_len, plaintext.data(), plaintext.size(), nullptr, 0, nullptr,
                                                nonce.data(), key.data()) != 0) {
    return fail("Encryption error");
  }
  return ok();
}

// Writes the payload of the next Data packet to `out`: the nonce of the
// send counter, which advances, then ciphertext and tag. False once the
// ERROR event has been logged.
bool seal_payload_into(KeyView key, std::uint64_t& send_counter, std::span<const std::uint8_t> ip_packet,
                       std::uint8_t* out) {
  // Post-increment: counter 41 (0x29) seals with nonce 29 00 … 00 and leaves 42, even when
  // encryption then fails, so no two attempts share a nonce.
  const Nonce nonce = counter_nonce(send_counter++);
  std::copy(nonce.begin(), nonce.end(), out);
  if (auto r = encrypt_into(key, nonce, ip_packet, out + kNonceSize); !r) {
    kLog.error("Encryption error: {}", r.error().message());
    return false;
  }
  return true;
}

}  // namespace

Nonce counter_nonce(std::uint64_t counter) {
  Nonce n{};
  // Byte i takes bits 8i to 8i+7, which is little-endian order, so 256 gives 00 01 00 …. The
  // value-initialised array leaves bytes 8 to 11 zero.
  for (std::size_t i = 0; i < 8; ++i) n[i] = static_cast<std::uint8_t>(counter >> (8 * i));
  return n;
}

Result<Bytes> encrypt_payload(KeyView key, NonceView nonce, std::span<const std::uint8_t> plaintext) {
  const std::size_t size = plaintext.size() + kTagSize;
  auto sealed = std::make_shared_for_overwrite<std::uint8_t[]>(size);
  if (auto r = encrypt_into(key, nonce, plaintext, sealed.get()); !r) return std::unexpected(std::move(r.error()));
  return Bytes::adopt(std::move(sealed), size);
}

Result<Bytes> decrypt_payload(KeyView key, NonceView nonce, std::span<const std::uint8_t> sealed) {
  if (sealed.size() < kTagSize || !sodium_ready()) return fail("Decryption error");
  const std::size_t size = sealed.size() - kTagSize;
  // One spare byte keeps the allocation non-empty for an empty plaintext.
  auto plain = std::make_shared_for_overwrite<std::uint8_t[]>(size + 1);
  unsigned long long plain_len = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(plain.get(), &plain_len, nullptr, sealed.data(), sealed.size(), nullptr,
                                                0, nonce.data(), key.data()) != 0) {
    return fail("Decryption error");
  }
  return Bytes::adopt(std::move(plain), size);
}

std::expected<bool, ProtocolError> append_data_frame(KeyView key, std::uint64_t& send_counter,
                                                     std::span<const std::uint8_t> ip_packet,
                                                     std::vector<std::uint8_t>& out) {
  if (ip_packet.size() > kMaxDataPlaintext) {
    ++send_counter;
    return std::unexpected(ProtocolError::too_large());
  }
  const std::size_t payload = kNonceSize + ip_packet.size() + kTagSize;
  const std::size_t at = out.size();
  // The frame is sized up front and written in place: a 1400-byte packet gives payload 12 + 1400 +
  // 16 = 1428 and 1433 bytes in all. Resizing back to `at` on failure removes only this frame and
  // leaves earlier frames in the batch.
  out.resize(at + kHeaderSize + payload);
  store_frame_header(out.data() + at, PacketType::Data, payload);
  if (!seal_payload_into(key, send_counter, ip_packet, out.data() + at + kHeaderSize)) {
    out.resize(at);
    return false;
  }
  return true;
}

std::optional<IpPacket> open_data_packet(KeyView key, const Packet& packet) {
  if (packet.packet_type() != PacketType::Data) return std::nullopt;
  const auto payload = packet.payload().span();
  // Payloads of 12 to 27 bytes pass here but leave a sealed part under 16 bytes, which
  // decrypt_payload rejects.
  if (payload.size() < kNonceSize) return std::nullopt;
  auto plain = decrypt_payload(key, payload.first<kNonceSize>(), payload.subspan(kNonceSize));
  if (!plain) return std::nullopt;
  return std::move(*plain);
}

}  // namespace vantrel::protocol
