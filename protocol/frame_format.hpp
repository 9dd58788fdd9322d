// The wire format of the tunnel protocol: frame layout, packet codes, size
// limits, the Data payload layout and the keepalive timing. Encoder, decoder,
// handshake and data channel all take their numbers from here.
//
// A frame is: length (u32 big-endian, = 1 + payload length), type (1 byte),
// payload. Frames follow each other directly on the stream.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace vantrel::protocol {

// Packet codes, one byte on the wire. No other byte value is a packet type.
enum class PacketType : std::uint8_t {
  ClientHello = 1,
  ServerHello = 2,
  Data = 3,
  Ping = 4,
  Pong = 5,
  Reject = 6,
  Disconnect = 255,
};

// Frame layout.
inline constexpr std::size_t kLengthFieldSize = 4;
inline constexpr std::size_t kHeaderSize = kLengthFieldSize + 1;  // length field + type byte

// The largest payload of any packet, and the largest length field the decoder
// accepts: both describe the same largest frame (65,540 bytes on the wire).
inline constexpr std::size_t kMaxPayload = 65'535;
inline constexpr std::uint32_t kMaxFrameLength = kMaxPayload + 1;
inline constexpr std::size_t kMaxFrameSize = kLengthFieldSize + kMaxFrameLength;

// Data payload: nonce (counter u64 little-endian, then 4 zero bytes), then the
// ChaCha20-Poly1305 ciphertext and its tag. No associated data.
inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kMaxDataPlaintext = kMaxPayload - kNonceSize - kTagSize;  // 65,507

// Keepalive: an empty Ping every interval, never answered.
inline constexpr std::array<std::uint8_t, kHeaderSize> kPingFrame = {0, 0, 0, 1, 4};
inline constexpr std::chrono::seconds PING_INTERVAL{20};

// Handshake sizes (X25519 and Ed25519).
inline constexpr std::size_t kExchangeKeySize = 32;
inline constexpr std::size_t kIdentityKeySize = 32;  // Ed25519 seed and public key
inline constexpr std::size_t kSignatureSize = 64;
// ClientHello payload: u16 peer-id length, peer id, u64 timestamp, identity
// public key, client exchange key, signature.
inline constexpr std::size_t kClientHelloFixedSize = 2 + 8 + kIdentityKeySize + kExchangeKeySize + kSignatureSize;
// The longest peer id whose ClientHello fits one frame (65,397 bytes).
inline constexpr std::size_t kMaxPeerIdSize = kMaxPayload - kClientHelloFixedSize;

}  // namespace vantrel::protocol
