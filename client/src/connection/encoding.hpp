// Text decodings of the handshake: strict hexadecimal for keys, lossy UTF-8
// for the server's reject reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace vantrel::client {

// Checks that `text` is an even number of hexadecimal digits (either case,
// nothing else) and returns the number of bytes it decodes to. Errors:
// "Odd number of digits", "Invalid character {:?} at position {}".
Result<std::size_t> hex_decoded_size(std::string_view text);
// Decodes `text`, already accepted by hex_decoded_size, into exactly
// out.size() == text.size() / 2 bytes. Writes nowhere else, so `out` may be
// a secret buffer.
void hex_decode(std::string_view text, std::span<std::uint8_t> out);

// `bytes` as UTF-8 text, each maximal invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

}  // namespace vantrel::client
