// The traffic loop of one server connection, after its handshake.
//
// Three parts run on the caller's strand, joined as one structured group:
//  - receive: read the stream into the receive buffer, cut frames, open Data
//    packets with the server-to-client key, hand each IP packet to the
//    inbound channel (waiting for room: a full channel stops reading);
//  - send: wait on the connection queue, the stop signal and the Ping ticks
//    (select: readiness only, one source handled per turn, nothing lost);
//    seal queued packets with the client-to-server key straight into one
//    write of their frames (the packets already waiting in the queue);
//  - ping: the Ping timer, handing each tick to the send part.
// The stream has one reader and one writer at any time.
//
// The first part to end ends the loop: the group cancels the other two and
// waits for them. When the caller is cancelled (the session abandons the
// loop), all three parts are cancelled and the cancellation unwinds the
// caller. Either way the stream is closed and both keys are wiped.
//
// Ends: a read of 0 ("Server closed connection"), the queue closed and
// drained ("TUN channel closed, ending traffic loop"), the stop signal or
// its sender dropped ("Shutdown signal received"): success. "Read error"
// over the I/O error; "Frame too large" / "Invalid packet type: {}" from the
// decoder; "Frame too large" for an outgoing packet over the limit; a write
// error as the I/O error itself ("write zero" for a write of nothing).
#pragma once

#include <chrono>
#include <cstddef>

#include <boost/asio/awaitable.hpp>

#include "client/src/connection/transport_stream.hpp"
#include "common/bytes.hpp"
#include "common/channel.hpp"
#include "common/error.hpp"
#include "protocol/frame_format.hpp"
#include "protocol/recv_buffer.hpp"
#include "protocol/session_keys.hpp"

namespace vantrel::client {

// The receive buffer's first capacity, and its growth when full.
inline constexpr std::size_t kRecvBufferCapacity = 8192;
inline constexpr std::size_t kRecvBufferGrowth = 64;

// Runs until one of the ends above. `received` holds the bytes that came
// behind the ServerHello; they are decoded before the first read.
// `ping_interval` is there for tests; the session uses the default.
asio::awaitable<Result<void>> run_traffic_loop(protocol::SessionKeys keys, TransportStream stream,
                                               protocol::RecvBuffer received, Receiver<IpPacket> conn_rx,
                                               Sender<IpPacket> inbound_tx, Receiver<Unit> stop_rx,
                                               std::chrono::milliseconds ping_interval = protocol::PING_INTERVAL);

}  // namespace vantrel::client
