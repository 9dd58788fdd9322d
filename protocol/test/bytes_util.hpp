// Small byte helpers for tests.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::protocol::test {

// Bytes from hex text; blanks are ignored ("00 00 00 01 04").
inline std::vector<std::uint8_t> unhex(std::string_view text) {
  std::vector<std::uint8_t> out;
  // hi is the pending high nibble, or -1 when there is none; only ' ' is skipped, any other
  // non-hex character throws, and a byte may be split by blanks ("a 5" gives 0xa5).
  int hi = -1;
  for (char c : text) {
    if (c == ' ') continue;
    int v = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (v < 0) throw std::invalid_argument("bad hex");
    if (hi < 0) {
      hi = v;
    } else {
      // For "3c", hi is 3 and then v is 12, giving 3 << 4 | 12 = 0x3c.
      out.push_back(static_cast<std::uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  if (hi >= 0) throw std::invalid_argument("odd hex");
  return out;
}

inline std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    // Two lowercase digits per byte, high nibble first: 0x0f becomes "0f".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

inline std::vector<std::uint8_t> concat(std::initializer_list<std::span<const std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A frame header: length (1 + payload length) big-endian, then the type byte.
inline std::vector<std::uint8_t> header(std::uint32_t length, std::uint8_t type) {
  // Length 1 with type 4 gives 00 00 00 01 04: the length bytes from most significant down, then
  // the type.
  return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
          static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length), type};
}

}  // namespace vantrel::protocol::test
