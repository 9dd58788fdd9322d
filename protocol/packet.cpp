/*
 * Maps packet codes to names and wire bytes, renders codec errors as messages, debug text or
 * chained errors, and enforces the payload limit when a packet is built.
 */
#include "protocol/packet.hpp"

namespace vantrel::protocol {

std::string_view debug_name(PacketType type) {
  switch (type) {
    case PacketType::ClientHello: return "ClientHello";
    case PacketType::ServerHello: return "ServerHello";
    case PacketType::Data: return "Data";
    case PacketType::Ping: return "Ping";
    case PacketType::Pong: return "Pong";
    case PacketType::Reject: return "Reject";
    case PacketType::Disconnect: return "Disconnect";
  }
  // Reached only for a value outside the enumerators, such as one produced by a cast.
  return "Unknown";
}

std::optional<PacketType> packet_type_from_byte(std::uint8_t byte) {
  switch (byte) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
    // The listed bytes are exactly the enumerator values, so the cast always yields a named type;
    // 7 gives nullopt and 255 gives Disconnect.
    case 255: return static_cast<PacketType>(byte);
    default: return std::nullopt;
  }
}

std::optional<boost::system::error_code> ProtocolError::source() const {
  if (kind_ == Kind::Io) return io_;
  return std::nullopt;
}

std::string ProtocolError::message() const {
  switch (kind_) {
    case Kind::Io: return fmt::format("IO error: {}", io_.message());
    case Kind::InvalidPacketType: return fmt::format("Invalid packet type: {}", byte_);
    case Kind::TooLarge: return "Frame too large";
    case Kind::Incomplete: return "Incomplete frame";
  }
  return {};
}

std::string ProtocolError::debug() const {
  switch (kind_) {
    case Kind::Io: return fmt::format("Io({}:{} \"{}\")", io_.category().name(), io_.value(), io_.message());
    case Kind::InvalidPacketType: return fmt::format("InvalidPacketType({})", byte_);
    case Kind::TooLarge: return "TooLarge";
    case Kind::Incomplete: return "Incomplete";
  }
  return {};
}

Error ProtocolError::to_error() const {
  // Only Io has a cause. It becomes the inner error with the message as context, and the other
  // kinds become a single-message Error.
  if (auto cause = source()) return Error::from(*cause).context(message());
  return Error(message());
}

std::expected<Packet, ProtocolError> Packet::create(PacketType type, Bytes payload) {
  // The bound is inclusive: a 65,535-byte payload is accepted and 65,536 is refused.
  if (payload.size() > kMaxPayload) return std::unexpected(ProtocolError::too_large());
  return Packet(type, std::move(payload));
}

}  // namespace vantrel::protocol
