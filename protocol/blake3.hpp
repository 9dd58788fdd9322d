// BLAKE3: hash, keyed hash and key derivation, with output of any length.
//
// A portable implementation of the whole tree: 1024-byte chunks of 64-byte
// blocks, a stack of chaining values merged into parent nodes as chunks
// complete, and the root node's output extended block by block. Hashers wipe
// their state when they end, since the key schedule feeds them secrets.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace vantrel::protocol {

class Blake3 {
 public:
  static constexpr std::size_t kKeySize = 32;
  static constexpr std::size_t kOutSize = 32;  // the default output length

  // The plain hash.
  Blake3();
  // The keyed hash under a 32-byte key.
  static Blake3 keyed(std::span<const std::uint8_t, kKeySize> key);
  // Key derivation: the hasher of key material under `context`.
  static Blake3 derive_key(std::string_view context);

  Blake3(const Blake3&) = default;
  Blake3& operator=(const Blake3&) = default;
  ~Blake3();

  // Adds input; any number of calls with any split give the same result.
  Blake3& update(std::span<const std::uint8_t> input);
  Blake3& update(std::string_view input);
  // Writes the first out.size() bytes of the output stream. The hasher stays
  // usable; finalizing does not change its state.
  void finalize(std::span<std::uint8_t> out) const;

 private:
  static constexpr std::size_t kBlockSize = 64;
  static constexpr std::size_t kChunkSize = 1024;
  static constexpr std::size_t kMaxDepth = 54;  // 2^54 chunks = 2^64 bytes

  struct Output;
  struct ChunkState {
    std::array<std::uint32_t, 8> cv;
    std::uint64_t chunk_counter;
    std::array<std::uint8_t, kBlockSize> block;
    std::uint8_t block_len;
    std::uint8_t blocks_compressed;
    std::uint32_t flags;

    ChunkState(const std::array<std::uint32_t, 8>& key, std::uint64_t counter, std::uint32_t flags);
    std::size_t len() const { return kBlockSize * blocks_compressed + block_len; }
    std::uint32_t start_flag() const;
    void update(std::span<const std::uint8_t> input);
    Output output() const;
  };

  Blake3(const std::array<std::uint32_t, 8>& key, std::uint32_t flags);
  void push_chunk_cv(std::array<std::uint32_t, 8> cv, std::uint64_t total_chunks);
  static Output parent_output(const std::array<std::uint32_t, 8>& left, const std::array<std::uint32_t, 8>& right,
                              const std::array<std::uint32_t, 8>& key, std::uint32_t flags);

  std::array<std::uint32_t, 8> key_;
  ChunkState chunk_;
  std::array<std::array<std::uint32_t, 8>, kMaxDepth> cv_stack_;
  std::uint8_t cv_stack_len_ = 0;
  std::uint32_t flags_;
};

}  // namespace vantrel::protocol
