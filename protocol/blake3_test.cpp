/*
 * Checks the hasher against test vectors in all three modes, against input fed in uneven pieces
 * with a finalize midway, and against the b3sum tool for 2000 bytes of output. Each case builds
 * its input from the same repeating byte pattern.
 */
#include "protocol/blake3.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/test/bytes_util.hpp"
#include "tests/support/process.hpp"

namespace vantrel::protocol {
namespace {

using test::hex;

// Each string is the hex of 131 output bytes for input_len bytes of the input pattern.
struct Vector {
  std::size_t input_len;
  const char* hash;
  const char* keyed_hash;
  const char* derive_key;
};

constexpr Vector kVectors[] = {
#include "protocol/blake3_vectors.inc"
};

constexpr std::string_view kKey = "whats the Elvish word for friend";
constexpr std::string_view kContext = "BLAKE3 2019-12-27 16:29:52 test vectors context";

std::vector<std::uint8_t> input(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  // The bytes 0 to 250, repeated.
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i % 251);
  return v;
}

std::span<const std::uint8_t, 32> key_bytes() {
  // Uses the first 32 bytes of kKey as the key.
  return std::span<const std::uint8_t, 32>(reinterpret_cast<const std::uint8_t*>(kKey.data()), 32);
}

std::string output_hex(const Blake3& h, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  h.finalize(out);
  return hex(out);
}

TEST(Blake3, OfficialVectorsInAllThreeModes) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.input_len);
    const auto in = input(v.input_len);
    EXPECT_EQ(output_hex(Blake3().update(in), 131), v.hash);
    EXPECT_EQ(output_hex(Blake3::keyed(key_bytes()).update(in), 131), v.keyed_hash);
    EXPECT_EQ(output_hex(Blake3::derive_key(kContext).update(in), 131), v.derive_key);
    // The default 32-byte output is the start of the same stream.
    EXPECT_EQ(output_hex(Blake3().update(in), 32), std::string(v.hash).substr(0, 64));
  }
}

TEST(Blake3, AnySplitOfTheInputGivesTheSameOutput) {
  // Piece sizes fall on both sides of the block and chunk sizes and cycle until the input runs
  // out; only inputs of at least one chunk are split.
  const std::size_t pieces[] = {1, 63, 64, 65, 1023, 1024, 1025, 3000};
  for (const Vector& v : kVectors) {
    if (v.input_len < 1024) continue;
    SCOPED_TRACE(v.input_len);
    const auto in = input(v.input_len);
    Blake3 h;
    std::size_t at = 0;
    for (std::size_t i = 0; at < in.size(); ++i) {
      const std::size_t n = std::min(pieces[i % std::size(pieces)], in.size() - at);
      h.update(std::span(in).subspan(at, n));
      at += n;
      // Finalizing midway leaves the hasher as it was.
      if (i == 2) (void)output_hex(h, 32);
    }
    EXPECT_EQ(output_hex(h, 131), v.hash);
  }
}

TEST(Blake3, LongOutputMatchesReferenceTool) {
  const auto in = input(5121);
  auto r = testing::run_process({"b3sum", "--no-names", "--length", "2000", "-"},
                                {.env = {}, .stdin_data = std::string(in.begin(), in.end())});
  ASSERT_EQ(r.status, 0) << r.err;
  // The tool's hex output ends in a newline, so one is appended before comparing.
  EXPECT_EQ(output_hex(Blake3().update(in), 2000) + "\n", r.out);
}

}  // namespace
}  // namespace vantrel::protocol
