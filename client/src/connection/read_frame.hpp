// Reading one whole frame off a stream: the handshake's reply, the test
// server's first packet. (The traffic loop cuts frames itself, every frame
// of a read before the next read.)
#pragma once

#include <cstddef>
#include <expected>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "client/src/connection/transport_stream.hpp"
#include "protocol/codec.hpp"
#include "protocol/packet.hpp"
#include "protocol/recv_buffer.hpp"

namespace vantrel::client {

// The next frame, nullopt when the stream ended before a whole one came, or
// the error: the decoder's, or Io with the failed read's error code.
using FrameRead = std::expected<std::optional<protocol::Packet>, protocol::ProtocolError>;

// Reads from `stream` (any stream with TransportStream's read_some) into
// `buf` until a whole frame has come, and cuts it off; bytes behind it stay
// in `buf`. A full buffer gets `growth` bytes more room.
template <class Stream>
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): every caller awaits it at once
asio::awaitable<FrameRead> read_frame(Stream& stream, protocol::RecvBuffer& buf, std::size_t growth) {
  for (;;) {
    FrameRead decoded = protocol::decode_packet(buf);
    if (!decoded || *decoded) co_return decoded;
    // The decoder has made room for a frame whose header it has seen.
    if (buf.spare_capacity() == 0) buf.reserve(growth);
    const IoResult n = co_await stream.read_some(buf.spare());
    if (!n) co_return std::unexpected(protocol::ProtocolError::io(n.error()));
    if (*n == 0) co_return std::nullopt;
    buf.commit(*n);
  }
}

}  // namespace vantrel::client
