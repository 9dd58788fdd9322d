#include "protocol/codec.hpp"

#include <cstring>
#include <memory>

namespace vantrel::protocol {
namespace {

std::uint32_t load_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

void store_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

}  // namespace

std::expected<std::optional<Packet>, ProtocolError> decode_packet(RecvBuffer& buf) {
  const auto head = buf.data();
  if (head.size() < kLengthFieldSize) return std::nullopt;
  const std::uint32_t length = load_be32(head.data());
  if (length > kMaxFrameLength) return std::unexpected(ProtocolError::too_large());
  if (length == 0) {
    buf.advance(kLengthFieldSize);
    return std::unexpected(ProtocolError::incomplete());
  }
  const std::size_t frame_size = kLengthFieldSize + length;
  if (head.size() < frame_size) {
    const std::size_t missing = frame_size - head.size();
    if (buf.spare_capacity() < missing) buf.reserve(missing);
    return std::nullopt;
  }
  const std::uint8_t type_byte = head[kLengthFieldSize];
  buf.advance(kHeaderSize);
  const auto type = packet_type_from_byte(type_byte);
  if (!type) return std::unexpected(ProtocolError::invalid_packet_type(type_byte));
  // Within the limit by the length check above.
  return Packet::create(*type, buf.split_to(length - 1));
}

Bytes encode_packet(const Packet& packet) {
  const Bytes& payload = packet.payload();
  const std::size_t size = kHeaderSize + payload.size();
  auto frame = std::make_shared_for_overwrite<std::uint8_t[]>(size);
  store_be32(frame.get(), static_cast<std::uint32_t>(payload.size() + 1));
  frame[kLengthFieldSize] = static_cast<std::uint8_t>(packet.packet_type());
  if (!payload.empty()) std::memcpy(frame.get() + kHeaderSize, payload.data(), payload.size());
  return Bytes::adopt(std::move(frame), size);
}

}  // namespace vantrel::protocol
