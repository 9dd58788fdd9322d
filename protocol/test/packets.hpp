// Whole packets for tests: a sealed Data packet and the keepalive Ping, as
// the client would send them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "common/bytes.hpp"
#include "protocol/data_channel.hpp"
#include "protocol/frame_format.hpp"
#include "protocol/packet.hpp"
#include "protocol/session_keys.hpp"

namespace vantrel::protocol::test {

// The Data packet of `ip_packet`, sealed as append_data_frame() seals it
// (its frame without the header), with the same outcomes: nullopt when
// sealing failed (logged), TooLarge over kMaxDataPlaintext bytes; the send
// counter is used up in every case.
inline std::expected<std::optional<Packet>, ProtocolError> seal_data_packet(KeyView key, std::uint64_t& send_counter,
                                                                            std::span<const std::uint8_t> ip_packet) {
  std::vector<std::uint8_t> frame;
  auto appended = append_data_frame(key, send_counter, ip_packet, frame);
  if (!appended) return std::unexpected(appended.error());
  if (!*appended) return std::nullopt;
  return Packet::create(PacketType::Data, Bytes::copy_of(std::span(frame).subspan(kHeaderSize)));
}

// The keepalive: a Ping with an empty payload (frame kPingFrame).
inline Packet ping_packet() { return *Packet::create(PacketType::Ping, Bytes()); }

}  // namespace vantrel::protocol::test
