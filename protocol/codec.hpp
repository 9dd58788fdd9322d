// The frame codec. Pure: no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>

#include "common/bytes.hpp"
#include "protocol/packet.hpp"
#include "protocol/recv_buffer.hpp"
#include "protocol/wire.hpp"

namespace vantrel::protocol {

// Cuts at most one frame off the front of `buf`.
//  - nullopt: the next frame is not complete yet; nothing is consumed, and the
//    buffer has been given room for the rest of the frame (one reservation).
//  - TooLarge: the length field announces more than kMaxFrameLength; decided
//    from the 4 length bytes alone, nothing consumed.
//  - Incomplete: a length field of 0 (a frame without a type byte); the 4
//    length bytes are consumed.
//  - InvalidPacketType: the 5 header bytes are consumed, the body is not.
// A decoded payload shares the buffer's storage.
std::expected<std::optional<Packet>, ProtocolError> decode_packet(RecvBuffer& buf);

// The whole frame of `packet`, built with exactly one allocation.
Bytes encode_packet(const Packet& packet);

// Writes the kHeaderSize bytes that start a frame of `type` whose payload
// has `payload_size` bytes (at most kMaxPayload) at `at`.
inline void store_frame_header(std::uint8_t* at, PacketType type, std::size_t payload_size) {
  store_be(at, static_cast<std::uint32_t>(payload_size + 1));
  at[kLengthFieldSize] = static_cast<std::uint8_t>(type);
}

}  // namespace vantrel::protocol
