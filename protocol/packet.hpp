// The packet model and the codec's error type.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <boost/system/error_code.hpp>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "protocol/frame_format.hpp"

namespace vantrel::protocol {

// The name of a packet type exactly as written in messages ("ServerHello").
std::string_view debug_name(PacketType type);
// The packet type of a wire byte, or nullopt for a byte that is none.
std::optional<PacketType> packet_type_from_byte(std::uint8_t byte);

// An error of the frame codec. Carries an I/O error (Io), the rejected type
// byte (InvalidPacketType), or nothing (TooLarge, Incomplete).
class ProtocolError {
 public:
  enum class Kind { Io, InvalidPacketType, TooLarge, Incomplete };

  static ProtocolError io(boost::system::error_code ec) { return ProtocolError(Kind::Io, 0, ec); }
  static ProtocolError invalid_packet_type(std::uint8_t byte) {
    return ProtocolError(Kind::InvalidPacketType, byte, {});
  }
  static ProtocolError too_large() { return ProtocolError(Kind::TooLarge, 0, {}); }
  static ProtocolError incomplete() { return ProtocolError(Kind::Incomplete, 0, {}); }

  Kind kind() const { return kind_; }
  // The rejected byte of InvalidPacketType.
  std::uint8_t type_byte() const { return byte_; }
  // The inner error of Io: the cause of this error; none for the others.
  std::optional<boost::system::error_code> source() const;

  // "IO error: {}", "Invalid packet type: {}", "Frame too large", "Incomplete frame".
  std::string message() const;
  // "Io(...)", "InvalidPacketType(7)", "TooLarge", "Incomplete".
  std::string debug() const;
  // The context-chained form: message() over the cause, if any.
  Error to_error() const;

  friend bool operator==(const ProtocolError&, const ProtocolError&) = default;

 private:
  ProtocolError(Kind k, std::uint8_t b, boost::system::error_code ec) : kind_(k), byte_(b), io_(ec) {}
  Kind kind_;
  std::uint8_t byte_;
  boost::system::error_code io_;
};

// One protocol packet. Its payload never exceeds kMaxPayload bytes: packets
// built from local data go through create(), decoded ones are bounded by the
// decoder.
class Packet {
 public:
  // The packet, or TooLarge for a payload over kMaxPayload bytes (the payload
  // is released then).
  static std::expected<Packet, ProtocolError> create(PacketType type, Bytes payload);

  PacketType packet_type() const { return type_; }
  const Bytes& payload() const { return payload_; }

 private:
  Packet(PacketType t, Bytes p) : type_(t), payload_(std::move(p)) {}
  PacketType type_;
  Bytes payload_;
};

}  // namespace vantrel::protocol

template <>
struct fmt::formatter<vantrel::protocol::PacketType> : fmt::formatter<std::string_view> {
  auto format(vantrel::protocol::PacketType t, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(vantrel::protocol::debug_name(t), ctx);
  }
};

template <>
struct fmt::formatter<vantrel::protocol::ProtocolError> : fmt::formatter<std::string_view> {
  auto format(const vantrel::protocol::ProtocolError& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
