/*
 * Converts between a receive buffer and packets in both directions. A frame is a 4-byte big-endian
 * length, a type byte and the payload, and the length counts the type byte together with the
 * payload.
 */
#include "protocol/codec.hpp"

#include <cstring>
#include <memory>

namespace vantrel::protocol {

std::expected<std::optional<Packet>, ProtocolError> decode_packet(RecvBuffer& buf) {
  const auto head = buf.data();
  if (head.size() < kLengthFieldSize) return std::nullopt;
  const auto length = load_be<std::uint32_t>(head.data());
  // Rejected from the length bytes alone, before any body arrives.
  if (length > kMaxFrameLength) return std::unexpected(ProtocolError::too_large());
  if (length == 0) {
    buf.advance(kLengthFieldSize);
    return std::unexpected(ProtocolError::incomplete());
  }
  // For example, "00 00 00 03 ff 01 02" has length 3, a 7-byte frame and a 2-byte payload.
  const std::size_t frame_size = kLengthFieldSize + length;
  if (head.size() < frame_size) {
    const std::size_t missing = frame_size - head.size();
    if (buf.spare_capacity() < missing) buf.reserve(missing);
    return std::nullopt;
  }
  const std::uint8_t type_byte = head[kLengthFieldSize];
  // The header is consumed before the type is checked, so the body of an unknown type is left as
  // the next bytes in the buffer.
  buf.advance(kHeaderSize);
  const auto type = packet_type_from_byte(type_byte);
  if (!type) return std::unexpected(ProtocolError::invalid_packet_type(type_byte));
  // Within the limit by the length check above.
  return Packet::create(*type, buf.split_to(length - 1));
}

Bytes encode_packet(const Packet& packet) {
  const Bytes& payload = packet.payload();
  const std::size_t size = kHeaderSize + payload.size();
  // One allocation, sized for the header and the payload together.
  auto frame = std::make_shared_for_overwrite<std::uint8_t[]>(size);
  store_frame_header(frame.get(), packet.packet_type(), payload.size());
  if (!payload.empty()) std::memcpy(frame.get() + kHeaderSize, payload.data(), payload.size());
  return Bytes::adopt(std::move(frame), size);
}

}  // namespace vantrel::protocol
