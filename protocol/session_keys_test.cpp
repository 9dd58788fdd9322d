/*
 * Checks derive_session_keys against the b3sum command-line tool: in four rounds, 96 random bytes
 * are split into three 32-byte parts, and the keys must equal b3sum's key derivation over the
 * whole 96 bytes with each context, compared as hex.
 */
#include "protocol/session_keys.hpp"

#include <array>
#include <string>

#include <gtest/gtest.h>
#include <sodium.h>

#include "protocol/test/bytes_util.hpp"
#include "tests/support/process.hpp"

namespace vantrel::protocol {
namespace {

// BLAKE3 key derivation as the reference tool computes it.
std::string b3sum_derive(std::string_view context, std::span<const std::uint8_t> material) {
  auto r = testing::run_process({"b3sum", "--no-names", "--derive-key", std::string(context), "-"},
                                {.env = {}, .stdin_data = std::string(material.begin(), material.end())});
  EXPECT_EQ(r.status, 0) << r.err;
  // b3sum prints the lowercase hex hash and a newline, and with --no-names nothing follows it, so
  // everything before the first newline is the key.
  return r.out.substr(0, r.out.find('\n'));
}

TEST(DeriveSessionKeys, MatchesReferenceToolOnRandomMaterial) {
  ASSERT_GE(sodium_init(), 0);
  for (int round = 0; round < 4; ++round) {
    std::array<std::uint8_t, 96> material;
    randombytes_buf(material.data(), material.size());
    const auto shared = std::span(material).first<32>();
    const auto client = std::span(material).subspan<32, 32>();
    const auto server = std::span(material).subspan<64, 32>();

    const SessionKeys keys = derive_session_keys(shared, client, server);
    EXPECT_EQ(test::hex(keys.server_to_client.span()), b3sum_derive("vantrel-s2c", material));
    EXPECT_EQ(test::hex(keys.client_to_server.span()), b3sum_derive("vantrel-c2s", material));
  }
}

}  // namespace
}  // namespace vantrel::protocol
