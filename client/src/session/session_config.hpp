// What the front end hands to the session, and what the session reports back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace vantrel::client {

// The session settings; copied for every attempt with `server_endpoint` set
// to the endpoint being tried.
struct SessionConfig {
  std::string server_endpoint;
  std::string peer_id;
  std::string identity_key;       // 32-byte Ed25519 seed, hex
  std::string server_public_key;  // hex; carried, not used by the handshake
  std::optional<std::string> sni_host;
  bool stealth = false;
  bool tls = false;
  friend bool operator==(const SessionConfig&, const SessionConfig&) = default;
};

// The ordered "host:port" texts the session tries.
using Endpoints = std::vector<std::string>;

namespace status {
struct Connected {
  std::string endpoint;
  boost::asio::ip::address assigned_ip;
  friend bool operator==(const Connected&, const Connected&) = default;
};
struct Reconnecting {
  std::uint32_t attempt;
  std::string summary;
  friend bool operator==(const Reconnecting&, const Reconnecting&) = default;
};
struct FallbacksUpdated {
  std::vector<boost::asio::ip::address> addresses;
  friend bool operator==(const FallbacksUpdated&, const FallbacksUpdated&) = default;
};
struct Disconnected {
  friend bool operator==(const Disconnected&, const Disconnected&) = default;
};
struct Fatal {
  std::string error_text;
  friend bool operator==(const Fatal&, const Fatal&) = default;
};
}  // namespace status

// One event of the session, in the order the session sends them.
using SessionStatus =
    std::variant<status::Connected, status::Reconnecting, status::FallbacksUpdated, status::Disconnected, status::Fatal>;

}  // namespace vantrel::client
