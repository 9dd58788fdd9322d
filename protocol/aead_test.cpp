// The cipher against libsodium's ChaCha20-Poly1305 (IETF), an independent
// implementation of the same construction: the same bytes both ways, at the
// lengths where block and padding boundaries fall.
#include "protocol/aead.hpp"

#include <vector>

#include <gtest/gtest.h>
#include <sodium.h>

namespace vantrel::protocol {
namespace {

using Bytes8 = std::vector<std::uint8_t>;

// The bytes wrap modulo 256, so a seed gives a sequence like seed, seed+31, seed+62, and so on.
Bytes8 pattern(std::size_t n, std::uint8_t seed) {
  Bytes8 v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 31);
  return v;
}

class Aead : public ::testing::Test {
 protected:
  // sodium_init returns a negative value only on failure; 1 just means it was already initialised.
  void SetUp() override { ASSERT_GE(sodium_init(), 0); }
  const Bytes8 key_ = pattern(kKeySize, 3);
  const Bytes8 nonce_ = pattern(kNonceSize, 9);
  AeadKey key() const { return AeadKey(key_.data(), kKeySize); }
  AeadNonce nonce() const { return AeadNonce(nonce_.data(), kNonceSize); }

  Bytes8 sodium_seal(const Bytes8& plain) const {
    Bytes8 out(plain.size() + kTagSize);
    // There is no associated data (nullptr, 0), which matches aead_seal, and the returned length
    // is ignored because it is always the plaintext size plus the tag.
    crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), nullptr, plain.data(), plain.size(), nullptr, 0, nullptr,
                                              nonce_.data(), key_.data());
    return out;
  }
};

TEST_F(Aead, SealsAndOpensExactlyAsLibsodium) {
  // The lengths sit on either side of the 16-byte Poly1305 padding boundary and the 64-byte
  // ChaCha20 block boundary, with 0 as the empty case.
  for (const std::size_t n : std::vector<std::size_t>{0, 1, 15, 16, 17, 63, 64, 65, 127, 128, 1400, 1500, kMaxDataPlaintext}) {
    SCOPED_TRACE(n);
    const Bytes8 plain = pattern(n, static_cast<std::uint8_t>(n));
    const Bytes8 reference = sodium_seal(plain);

    Bytes8 sealed(n + kTagSize);
    ASSERT_TRUE(aead_seal(key(), nonce(), plain, sealed.data()));
    EXPECT_EQ(sealed, reference);

    // The spare byte keeps `opened` backed by real storage even when n is 0.
    Bytes8 opened(n + 1);
    ASSERT_TRUE(aead_open(key(), nonce(), reference, opened.data()));
    opened.resize(n);
    EXPECT_EQ(opened, plain);
  }
}

TEST_F(Aead, RefusesWhatDoesNotVerifyWithoutWritingAnything) {
  const Bytes8 plain = pattern(100, 1);
  const Bytes8 good = sodium_seal(plain);
  Bytes8 other_nonce = nonce_;
  other_nonce[11] ^= 1;
  Bytes8 other_key = key_;
  other_key[0] ^= 0x80;
  struct Row {
    const char* name;
    Bytes8 sealed;
    Bytes8 key;
    Bytes8 nonce;
  };
  std::vector<Row> rows = {
      {"empty", {}, key_, nonce_},
      {"shorter than the tag", Bytes8(good.begin(), good.begin() + 15), key_, nonce_},
      {"tag cut off", Bytes8(good.begin(), good.end() - 1), key_, nonce_},
      {"other nonce", good, key_, other_nonce},
      {"other key", good, other_key, nonce_},
  };
  // The flipped bits are the first bit of the ciphertext, the top bit of its last (100th) byte,
  // the first bit of the tag, and the last bit of the tag.
  for (std::size_t bit : {0ul, 8ul * 99 + 7, 8ul * 100, 8ul * good.size() - 1}) {
    Bytes8 damaged = good;
    damaged[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    rows.push_back({"one flipped bit", damaged, key_, nonce_});
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The buffer is pre-filled with 0xAA so that any write by aead_open shows up in the comparison
    // below.
    Bytes8 out(good.size(), 0xAA);
    EXPECT_FALSE(aead_open(AeadKey(row.key.data(), kKeySize), AeadNonce(row.nonce.data(), kNonceSize), row.sealed,
                           out.data()));
    EXPECT_EQ(out, Bytes8(good.size(), 0xAA)) << "no plaintext before the tag verifies";
  }
}

}  // namespace
}  // namespace vantrel::protocol
