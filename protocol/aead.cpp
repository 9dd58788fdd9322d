#include "protocol/aead.hpp"

#include <array>
#include <climits>
#include <memory>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace vantrel::protocol {
namespace {

// Fetched once; the library keeps them for the life of the process.
const EVP_CIPHER* sealing_cipher() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return cipher;
}
const EVP_CIPHER* stream_cipher() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20", nullptr);
  return cipher;
}
EVP_MAC* poly1305() {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
  return mac;
}

// Freeing a context wipes the cipher or MAC state it held.
struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct MacFree {
  void operator()(EVP_MAC_CTX* m) const { EVP_MAC_CTX_free(m); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacFree>;

constexpr std::size_t kBlockSize = 64;  // one ChaCha20 block
constexpr std::size_t kPolyKeySize = 32;

// Runs the stream cipher over `n` bytes of `in` into `out`.
bool stream(EVP_CIPHER_CTX* c, const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
  if (n == 0) return true;
  int len = 0;
  return EVP_EncryptUpdate(c, out, &len, in, static_cast<int>(n)) == 1 && static_cast<std::size_t>(len) == n;
}

// The RFC 8439 tag over `ciphertext` (no associated data) under the one-time
// key `poly_key`.
bool tag_of(std::span<const std::uint8_t> ciphertext, const std::uint8_t* poly_key,
            std::array<std::uint8_t, kTagSize>& tag) {
  const MacCtx m(EVP_MAC_CTX_new(poly1305()));
  if (!m || EVP_MAC_init(m.get(), poly_key, kPolyKeySize, nullptr) != 1) return false;
  static constexpr std::array<std::uint8_t, 16> kZeros{};
  std::array<std::uint8_t, 16> lengths{};  // associated data length 0, then the ciphertext length, both u64 LE
  for (std::size_t i = 0; i < 8; ++i) lengths[8 + i] = static_cast<std::uint8_t>(std::uint64_t{ciphertext.size()} >> (8 * i));
  const std::size_t pad = (16 - ciphertext.size() % 16) % 16;
  std::size_t out_len = 0;
  return (ciphertext.empty() || EVP_MAC_update(m.get(), ciphertext.data(), ciphertext.size()) == 1) &&
         (pad == 0 || EVP_MAC_update(m.get(), kZeros.data(), pad) == 1) &&
         EVP_MAC_update(m.get(), lengths.data(), lengths.size()) == 1 &&
         EVP_MAC_final(m.get(), tag.data(), &out_len, tag.size()) == 1 && out_len == kTagSize;
}

}  // namespace

bool aead_seal(AeadKey key, AeadNonce nonce, std::span<const std::uint8_t> plaintext, std::uint8_t* out) {
  if (plaintext.size() > INT_MAX || sealing_cipher() == nullptr) return false;
  const CipherCtx c(EVP_CIPHER_CTX_new());
  int final_len = 0;
  return c && EVP_EncryptInit_ex2(c.get(), sealing_cipher(), key.data(), nonce.data(), nullptr) == 1 &&
         stream(c.get(), plaintext.data(), plaintext.size(), out) &&
         EVP_EncryptFinal_ex(c.get(), out + plaintext.size(), &final_len) == 1 &&
         EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_AEAD_GET_TAG, kTagSize, out + plaintext.size()) == 1;
}

bool aead_open(AeadKey key, AeadNonce nonce, std::span<const std::uint8_t> sealed, std::uint8_t* out) {
  if (sealed.size() < kTagSize || sealed.size() > INT_MAX) return false;
  if (stream_cipher() == nullptr || poly1305() == nullptr) return false;
  const auto ciphertext = sealed.first(sealed.size() - kTagSize);
  // The stream cipher's IV: block counter 0 (u32 LE), then the nonce. Block
  // 0 gives the one-time Poly1305 key; the ciphertext starts at block 1.
  std::array<std::uint8_t, 16> iv{};
  std::copy(nonce.begin(), nonce.end(), iv.begin() + 4);
  const CipherCtx c(EVP_CIPHER_CTX_new());
  if (!c || EVP_EncryptInit_ex2(c.get(), stream_cipher(), key.data(), iv.data(), nullptr) != 1) return false;
  std::array<std::uint8_t, kBlockSize> block0{};
  std::array<std::uint8_t, kTagSize> expected{};
  const bool tagged = stream(c.get(), block0.data(), block0.size(), block0.data()) &&
                      tag_of(ciphertext, block0.data(), expected);
  OPENSSL_cleanse(block0.data(), block0.size());
  if (!tagged || CRYPTO_memcmp(expected.data(), sealed.data() + ciphertext.size(), kTagSize) != 0) return false;
  return stream(c.get(), ciphertext.data(), ciphertext.size(), out);
}

}  // namespace vantrel::protocol
