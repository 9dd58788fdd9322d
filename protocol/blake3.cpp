/*
 * Computes BLAKE3 over streamed input in the plain, keyed and key-derivation modes. Bytes go from
 * update into a ChunkState, which compresses each 64-byte block only once the next byte arrives.
 * Each finished 1024-byte chunk leaves a chaining value that push_chunk_cv merges into parent
 * nodes on cv_stack_. finalize folds the open chunk and the stack into one Output, and only that
 * Output is expanded with the root flag, 64 bytes per compression. Key, message and output words
 * are handed to wipe_secret once they are no longer used.
 */
#include "protocol/blake3.hpp"

#include <algorithm>
#include <cstring>

#include "protocol/secret.hpp"

namespace vantrel::protocol {
namespace {

using Words8 = std::array<std::uint32_t, 8>;
using Words16 = std::array<std::uint32_t, 16>;

// One bit each, ORed into the last state word of a compression; the hasher's mode flag (0,
// kKeyedHash or a derive-key flag) rides along with the chunk and parent flags.
constexpr std::uint32_t kChunkStart = 1 << 0;
constexpr std::uint32_t kChunkEnd = 1 << 1;
constexpr std::uint32_t kParent = 1 << 2;
constexpr std::uint32_t kRoot = 1 << 3;
constexpr std::uint32_t kKeyedHash = 1 << 4;
constexpr std::uint32_t kDeriveKeyContext = 1 << 5;
constexpr std::uint32_t kDeriveKeyMaterial = 1 << 6;

constexpr Words8 kIv = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A, 0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr std::array<std::size_t, 16> kMsgPermutation = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};

// Called only with 7, 8, 12 and 16, so both shifts stay below 32.
constexpr std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void g(Words16& s, int a, int b, int c, int d, std::uint32_t mx, std::uint32_t my) {
  s[a] = s[a] + s[b] + mx;
  s[d] = rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + my;
  s[d] = rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 7);
}

void round(Words16& s, const Words16& m) {
  // Columns, then diagonals.
  g(s, 0, 4, 8, 12, m[0], m[1]);
  g(s, 1, 5, 9, 13, m[2], m[3]);
  g(s, 2, 6, 10, 14, m[4], m[5]);
  g(s, 3, 7, 11, 15, m[6], m[7]);
  g(s, 0, 5, 10, 15, m[8], m[9]);
  g(s, 1, 6, 11, 12, m[10], m[11]);
  g(s, 2, 7, 8, 13, m[12], m[13]);
  g(s, 3, 4, 9, 14, m[14], m[15]);
}

// The state starts as chaining value, four IV words, the 64-bit counter split low word first, the
// block length and the flags. Seven rounds run, and the message words are permuted between rounds
// but not after the seventh.
Words16 compress(const Words8& cv, const Words16& block, std::uint64_t counter, std::uint32_t block_len,
                 std::uint32_t flags) {
  Words16 s = {cv[0],
               cv[1],
               cv[2],
               cv[3],
               cv[4],
               cv[5],
               cv[6],
               cv[7],
               kIv[0],
               kIv[1],
               kIv[2],
               kIv[3],
               static_cast<std::uint32_t>(counter),
               static_cast<std::uint32_t>(counter >> 32),
               block_len,
               flags};
  Words16 m = block;
  for (int r = 0; r < 7; ++r) {
    round(s, m);
    if (r == 6) break;
    Words16 permuted;
    for (std::size_t i = 0; i < 16; ++i) permuted[i] = m[kMsgPermutation[i]];
    m = permuted;
  }
  // The first eight words become the chaining value; all sixteen are returned because root output
  // uses the whole block.
  for (std::size_t i = 0; i < 8; ++i) {
    s[i] ^= s[i + 8];
    s[i + 8] ^= cv[i];
  }
  wipe_secret(m.data(), sizeof m);
  return s;
}

std::uint32_t load_le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

template <std::size_t N>
std::array<std::uint32_t, N> words_le(const std::uint8_t* p) {
  std::array<std::uint32_t, N> w;
  for (std::size_t i = 0; i < N; ++i) w[i] = load_le32(p + 4 * i);
  return w;
}

Words8 first8(const Words16& w) {
  Words8 out;
  std::copy_n(w.begin(), 8, out.begin());
  return out;
}

}  // namespace

// A node whose chaining value or root output is still to be computed.
struct Blake3::Output {
  // Holds every compression input except the root flag and the output counter, so one node can
  // give either a chaining value or root output.
  Words8 input_cv;
  Words16 block_words;
  std::uint64_t counter;
  std::uint32_t block_len;
  std::uint32_t flags;

  ~Output() { wipe_secret(this, sizeof *this); }

  Words8 chaining_value() const { return first8(compress(input_cv, block_words, counter, block_len, flags)); }

  // Output block k is the compression with counter k and the root flag, written as little-endian
  // words; 131 bytes takes three compressions that copy 64, 64 and 3 bytes.
  void root_bytes(std::span<std::uint8_t> out) const {
    std::uint64_t block_counter = 0;
    while (!out.empty()) {
      Words16 words = compress(input_cv, block_words, block_counter++, block_len, flags | kRoot);
      const std::size_t take = std::min<std::size_t>(out.size(), 64);
      for (std::size_t i = 0; i < take; ++i) out[i] = static_cast<std::uint8_t>(words[i / 4] >> (8 * (i % 4)));
      wipe_secret(words.data(), sizeof words);
      out = out.subspan(take);
    }
  }
};

Blake3::ChunkState::ChunkState(const Words8& key, std::uint64_t counter, std::uint32_t f)
    : cv(key), chunk_counter(counter), block{}, block_len(0), blocks_compressed(0), flags(f) {}

// Only the first block of a chunk carries chunk-start, so a chunk of a single block is marked both
// start and end in output.
std::uint32_t Blake3::ChunkState::start_flag() const { return blocks_compressed == 0 ? kChunkStart : 0; }

void Blake3::ChunkState::update(std::span<const std::uint8_t> input) {
  while (!input.empty()) {
    // A full block is compressed only once more input follows: the last
    // block of a chunk must carry the chunk-end flag.
    if (block_len == kBlockSize) {
      cv = first8(compress(cv, words_le<16>(block.data()), chunk_counter, kBlockSize, flags | start_flag()));
      ++blocks_compressed;
      block.fill(0);
      block_len = 0;
    }
    const std::size_t take = std::min(kBlockSize - block_len, input.size());
    std::memcpy(block.data() + block_len, input.data(), take);
    block_len = static_cast<std::uint8_t>(block_len + take);
    input = input.subspan(take);
  }
}

Blake3::Output Blake3::ChunkState::output() const {
  // The last block, which may be partial or empty, keeps the zeros left by fill or construction
  // past block_len, and block_len records its real length.
  return Output{cv, words_le<16>(block.data()), chunk_counter, block_len, flags | start_flag() | kChunkEnd};
}

Blake3::Blake3(const Words8& key, std::uint32_t flags) : key_(key), chunk_(key, 0, flags), cv_stack_{}, flags_(flags) {}

Blake3::Blake3() : Blake3(kIv, 0) {}

Blake3 Blake3::keyed(std::span<const std::uint8_t, kKeySize> key) {
  return Blake3(words_le<8>(key.data()), kKeyedHash);
}

// Two stages: the context is hashed under the IV with the context flag into 32 bytes, and those
// bytes become the key words of a hasher flagged for key material, which the caller then feeds.
Blake3 Blake3::derive_key(std::string_view context) {
  Blake3 context_hasher(kIv, kDeriveKeyContext);
  context_hasher.update(context);
  std::array<std::uint8_t, kKeySize> context_key;
  context_hasher.finalize(context_key);
  Blake3 h(words_le<8>(context_key.data()), kDeriveKeyMaterial);
  wipe_secret(context_key.data(), context_key.size());
  return h;
}

Blake3::~Blake3() { wipe_secret(this, sizeof *this); }

Blake3& Blake3::update(std::string_view input) {
  return update(std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()));
}

Blake3& Blake3::update(std::span<const std::uint8_t> input) {
  while (!input.empty()) {
    // A full chunk is finished only once more input follows: the last chunk
    // may be the root.
    if (chunk_.len() == kChunkSize) {
      // chunk_counter starts at zero, so the number of finished chunks is one more, and that
      // number is also the next chunk's counter.
      const std::uint64_t total_chunks = chunk_.chunk_counter + 1;
      push_chunk_cv(chunk_.output().chaining_value(), total_chunks);
      chunk_ = ChunkState(key_, total_chunks, flags_);
    }
    const std::size_t take = std::min(kChunkSize - chunk_.len(), input.size());
    chunk_.update(input.first(take));
    input = input.subspan(take);
  }
  return *this;
}

// Merges completed subtrees: after `total_chunks` chunks, the stack holds one
// chaining value per 1 bit of that count.
void Blake3::push_chunk_cv(Words8 cv, std::uint64_t total_chunks) {
  // Each trailing zero bit of the count means a stack entry of the same size is waiting to merge.
  // After chunk 4 (binary 100) two merges leave one value, and after chunk 3 (binary 11) the value
  // is simply pushed, leaving two.
  while ((total_chunks & 1) == 0) {
    cv = parent_output(cv_stack_[--cv_stack_len_], cv, key_, flags_).chaining_value();
    total_chunks >>= 1;
  }
  cv_stack_[cv_stack_len_++] = cv;
}

void Blake3::finalize(std::span<std::uint8_t> out) const {
  Output output = chunk_.output();
  // Folds from the top of the stack, the newest and smallest subtree, so each stack entry becomes
  // a left child; with an empty stack the open chunk itself is the root.
  for (std::size_t i = cv_stack_len_; i-- > 0;) {
    output = parent_output(cv_stack_[i], output.chaining_value(), key_, flags_);
  }
  output.root_bytes(out);
}

Blake3::Output Blake3::parent_output(const Words8& left, const Words8& right, const Words8& key, std::uint32_t flags) {
  Words16 block;
  std::copy(left.begin(), left.end(), block.begin());
  std::copy(right.begin(), right.end(), block.begin() + 8);
  // A parent block is the two child chaining values, always with counter 0 and a full 64-byte
  // length, under the hasher's key words.
  return Output{key, block, 0, kBlockSize, kParent | flags};
}

}  // namespace vantrel::protocol
