// The settings of one session: what the front end builds at start-up and the
// session hands, per attempt, to the connection and the handshake.
#pragma once

#include <optional>
#include <string>

#include "common/net.hpp"

namespace vantrel::client {

// The session settings; copied for every attempt with `server_endpoint` set
// to the endpoint being tried.
struct SessionConfig {
  net::Endpoint server_endpoint;
  std::string peer_id;
  std::string identity_key;       // 32-byte Ed25519 seed, hex
  std::string server_public_key;  // hex; carried, not used by the handshake
  std::optional<std::string> sni_host{};
  bool stealth = false;
  bool tls = false;
  friend bool operator==(const SessionConfig&, const SessionConfig&) = default;
};

}  // namespace vantrel::client
