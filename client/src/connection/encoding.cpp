/*
 * Checks and decodes hexadecimal text in two passes, and turns arbitrary bytes into valid UTF-8
 * text. hex_decoded_size does all of the checking and returns the output size, so the caller can
 * size the buffer exactly before hex_decode fills it without checking again. utf8_lossy walks the
 * input with utf8_prefix, copying each complete sequence and putting one replacement in place of
 * each broken one.
 */
#include "client/src/connection/encoding.hpp"

#include <algorithm>
#include <cassert>

#include <fmt/format.h>

#include "common/utf8.hpp"

namespace vantrel::client {
namespace {

// Gives 0 to 15 for a digit in either case, so 'A' and 'a' both give 10, and -1 for any other
// character.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The character as written in an error: printable ASCII quoted, else escaped.
std::string quoted(char c) {
  // The cast to unsigned lets a byte at or above 0x80 print as two hex digits. The quote and the
  // backslash are escaped so the quoted form reads one way only: '\n' becomes '\x0a', and the byte
  // 0xC3 becomes '\xc3'.
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7F && c != '\'' && c != '\\') return fmt::format("'{}'", c);
  return fmt::format("'\\x{:02x}'", u);
}

}  // namespace

Result<std::size_t> hex_decoded_size(std::string_view text) {
  // The length is checked before any character, so "abc" reports odd length without looking at its
  // digits.
  if (text.size() % 2 != 0) return fail("Odd number of digits");
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only the first bad character is reported, with its zero-based position.
    if (hex_value(text[i]) < 0) return fail(fmt::format("Invalid character {} at position {}", quoted(text[i]), i));
  }
  return text.size() / 2;
}

void hex_decode(std::string_view text, std::span<std::uint8_t> out) {
  // Precondition: `text` has already passed hex_decoded_size, because hex_value's -1 would not
  // give a valid nibble.
  assert(text.size() == 2 * out.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    // The first digit is the high nibble: "7A" gives 7 << 4 | 10 = 0x7A.
    out[i] = static_cast<std::uint8_t>(hex_value(text[2 * i]) << 4 | hex_value(text[2 * i + 1]));
  }
}

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  const std::string_view s(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    // A broken sequence, as far as it is valid, becomes one replacement.
    const Utf8Prefix p = utf8_prefix(s, i);
    if (p.complete) {
      out.append(s.substr(i, p.length));
    } else {
      out.append(kReplacement);
    }
    // A reported length of zero still consumes one byte, so the loop always advances and each such
    // byte gets its own replacement.
    i += std::max<std::size_t>(p.length, 1);
  }
  return out;
}

}  // namespace vantrel::client
