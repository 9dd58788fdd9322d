// The per-direction session keys and the schedule that derives them.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "protocol/frame_format.hpp"
#include "protocol/secret.hpp"

namespace vantrel::protocol {

using Key = SecretBuffer<kKeySize>;
using KeyView = std::span<const std::uint8_t, kKeySize>;
using ExchangeKeyView = std::span<const std::uint8_t, kExchangeKeySize>;

// 64 bytes of key material, wiped by every copy when it ends.
struct SessionKeys {
  Key server_to_client;  // opens Data payloads from the server (bytes 0..32)
  Key client_to_server;  // seals Data payloads to the server (bytes 32..64)
};

inline constexpr std::string_view kServerToClientContext = "vantrel-s2c";
inline constexpr std::string_view kClientToServerContext = "vantrel-c2s";

// BLAKE3 key derivation over shared secret ‖ client exchange key ‖ server
// exchange key, once per direction context. Never fails.
SessionKeys derive_session_keys(ExchangeKeyView shared_secret, ExchangeKeyView client_exchange_key,
                                ExchangeKeyView server_exchange_key);

}  // namespace vantrel::protocol
