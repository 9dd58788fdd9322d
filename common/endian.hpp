// Big-endian numbers in byte buffers: the load and store every wire format
// of this program (the tunnel protocol, IP and TCP headers) is read and
// written with.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>

namespace vantrel {

// The unsigned big-endian number in the sizeof(T) bytes at `p`.
template <std::unsigned_integral T>
constexpr T load_be(const std::uint8_t* p) {
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>(v << 8 | p[i]);
  return v;
}

// Writes `v` big-endian into the sizeof(T) bytes at `p`.
template <std::unsigned_integral T>
constexpr void store_be(std::uint8_t* p, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * (sizeof(T) - 1 - i)));
}

}  // namespace vantrel
