// The data channel: sealing outgoing IP packets into Data frames and
// opening received Data packets. The traffic loop owns the keys and the
// send counter and calls these once per packet.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "protocol/packet.hpp"
#include "protocol/session_keys.hpp"

namespace vantrel::protocol {

using Nonce = std::array<std::uint8_t, kNonceSize>;
using NonceView = std::span<const std::uint8_t, kNonceSize>;

// The nonce of a send counter: the counter as u64 little-endian, then 4 zero bytes.
Nonce counter_nonce(std::uint64_t counter);

// ChaCha20-Poly1305 (IETF) without associated data. encrypt_payload yields
// ciphertext ‖ tag (plaintext length + 16) or "Encryption error";
// decrypt_payload yields the plaintext or "Decryption error" (sealed part
// under 16 bytes, or a tag that does not verify; checked before decrypting).
Result<Bytes> encrypt_payload(KeyView key, NonceView nonce, std::span<const std::uint8_t> plaintext);
Result<Bytes> decrypt_payload(KeyView key, NonceView nonce, std::span<const std::uint8_t> sealed);

// Seals one outgoing IP packet as a Data packet, straight into its whole
// frame (header, then the payload nonce ‖ ciphertext ‖ tag) appended to
// `out`, with no buffer of its own: the traffic loop fills its write batch
// this way. The nonce is taken from `send_counter`, which is then
// incremented, so a packet that fails to seal still uses up its value.
//  - true: the frame was appended;
//  - false: sealing failed; the ERROR event "Encryption error: {}" has been
//    logged and the packet is dropped; nothing appended;
//  - TooLarge: the payload would exceed kMaxPayload (plaintext over
//    kMaxDataPlaintext bytes); the connection must end; nothing appended.
std::expected<bool, ProtocolError> append_data_frame(KeyView key, std::uint64_t& send_counter,
                                                     std::span<const std::uint8_t> ip_packet,
                                                     std::vector<std::uint8_t>& out);

// Opens one received packet: the IP packet, or nullopt when the packet is to
// be dropped silently (not Data, payload under 12 bytes, "Decryption error").
// The nonce's counter is not checked.
std::optional<IpPacket> open_data_packet(KeyView key, const Packet& packet);

}  // namespace vantrel::protocol
