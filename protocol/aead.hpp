// ChaCha20-Poly1305 (RFC 8439) without associated data, as the data channel
// uses it: one packet per call, no cipher state kept from one call to the
// next (each call builds its state from the key and nonce and wipes it).
//
// OpenSSL's vectorised ChaCha20 and Poly1305 carry it at several times the
// speed of libsodium's on the same machine; the bytes are the same.
#pragma once

#include <cstdint>
#include <span>

#include "protocol/frame_format.hpp"

namespace vantrel::protocol {

using AeadKey = std::span<const std::uint8_t, kKeySize>;
using AeadNonce = std::span<const std::uint8_t, kNonceSize>;

// Writes ciphertext ‖ tag (plaintext.size() + kTagSize bytes) to `out`.
// False only when the library fails.
bool aead_seal(AeadKey key, AeadNonce nonce, std::span<const std::uint8_t> plaintext, std::uint8_t* out);

// Checks the tag of `sealed` (ciphertext ‖ tag) in constant time and only
// then writes the plaintext (sealed.size() - kTagSize bytes) to `out`. False
// for a `sealed` shorter than the tag, a tag that does not verify (nothing
// has been written to `out` then), or a library failure.
bool aead_open(AeadKey key, AeadNonce nonce, std::span<const std::uint8_t> sealed, std::uint8_t* out);

}  // namespace vantrel::protocol
