// The session's timing constants, as one value tests may shorten. The
// product always runs with the defaults.
#pragma once

#include <chrono>
#include <cstddef>

#include "protocol/frame_format.hpp"

namespace vantrel::client {

using namespace std::chrono_literals;

struct SessionTimings {
  // Bound on one attempt: TCP connection, TLS when configured, handshake.
  std::chrono::milliseconds connect_timeout = 10s;
  // Wait after a pass over the endpoint list in which every entry failed.
  std::chrono::milliseconds retry_delay = 2s;
  // Wait after a connection ended, before the next pass.
  std::chrono::milliseconds reconnect_delay = 2s;
  // Wait after a failed creation of the TUN device; a shutdown request ends it.
  std::chrono::milliseconds tun_retry_delay = 5s;
  // Period of the heartbeat log line.
  std::chrono::milliseconds heartbeat_interval = 30s;
  // Period of the keepalive Ping inside each connection.
  std::chrono::milliseconds ping_interval = protocol::PING_INTERVAL;
};

// Capacities of the session's channels.
inline constexpr std::size_t kStatusQueue = 32;
inline constexpr std::size_t kResumeQueue = 1;
inline constexpr std::size_t kConnectionQueue = 512;
inline constexpr std::size_t kPacketQueue = 1024;  // inbound and outbound

// At most this many server-announced fallbacks are reported for caching (the
// first ones, in the server's order) and appended to the endpoint list over
// the session's life. The handshake does not authenticate the server, so
// anyone on the path can announce addresses, and each unreachable one costs
// every later pass (and, once cached, every later run) a connect timeout.
inline constexpr std::size_t kMaxAnnouncedFallbacks = 4;

}  // namespace vantrel::client
