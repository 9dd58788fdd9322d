/*
 * Concatenates the shared secret, client key and server key in a buffer that is wiped on return,
 * then derives each direction's key from that buffer with BLAKE3 under that direction's context;
 * changing the order of the parts or a context changes both keys.
 */
#include "protocol/session_keys.hpp"

#include <algorithm>

#include "protocol/blake3.hpp"

namespace vantrel::protocol {

SessionKeys derive_session_keys(ExchangeKeyView shared_secret, ExchangeKeyView client_exchange_key,
                                ExchangeKeyView server_exchange_key) {
  SecretBuffer<3 * kExchangeKeySize> material;
  auto out = std::copy(shared_secret.begin(), shared_secret.end(), material.data());
  out = std::copy(client_exchange_key.begin(), client_exchange_key.end(), out);
  std::copy(server_exchange_key.begin(), server_exchange_key.end(), out);

  SessionKeys keys;
  Blake3::derive_key(kServerToClientContext).update(material.span()).finalize(keys.server_to_client.span());
  Blake3::derive_key(kClientToServerContext).update(material.span()).finalize(keys.client_to_server.span());
  return keys;
}

}  // namespace vantrel::protocol
