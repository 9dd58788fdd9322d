/*
 * Table-driven tests of the hex decoder and the lossy UTF-8 conversion. Each row pairs an input
 * with either the exact error message or the exact output.
 */
#include "client/src/connection/encoding.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vantrel::client {
namespace {

TEST(Hex, StrictDecoding) {
  struct Row {
    std::string text;
    std::string error;  // empty: decodes to `bytes`
    std::vector<std::uint8_t> bytes = {};
  };
  // The rows cover empty input (zero bytes), mixed case, odd length, and bad characters at the
  // start, the middle and the end. Among them are a control byte and a non-ASCII byte, which the
  // message must escape.
  const std::vector<Row> rows = {
      {"", "", {}},
      {"00ff7A", "", {0x00, 0xFF, 0x7A}},
      {"DEADbeef", "", {0xDE, 0xAD, 0xBE, 0xEF}},
      {"abc", "Odd number of digits"},
      {"0g", "Invalid character 'g' at position 1"},
      {" 00a", "Invalid character ' ' at position 0"},
      {"00 a", "Invalid character ' ' at position 2"},
      {"0x00", "Invalid character 'x' at position 1"},
      {std::string("00\n0"), "Invalid character '\\x0a' at position 2"},
      {"\xc3\xa9", "Invalid character '\\xc3' at position 0"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto size = hex_decoded_size(row.text);
    // Error rows stop at the message. Other rows go on to decode, so both functions are checked on
    // the same text.
    if (!row.error.empty()) {
      ASSERT_FALSE(size);
      EXPECT_EQ(size.error().message(), row.error);
      continue;
    }
    ASSERT_TRUE(size);
    // The buffer is sized from hex_decoded_size's result, which meets hex_decode's size
    // precondition.
    std::vector<std::uint8_t> out(*size);
    hex_decode(row.text, out);
    EXPECT_EQ(out, row.bytes);
  }
}

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSequence) {
  const std::string r = "\xEF\xBF\xBD";
  // Each row pairs an input with its expected text. `r` is the replacement, so the number of r's
  // counts the sequences judged broken.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"", ""},
      {"plain", "plain"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},  // é € 😀
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xE2\x82", r},                       // truncated at the end: one replacement
      {"\xE2\x82(", r + "("},                // truncated before ASCII
      {"\xF0\x9F\x98", r},                   // 3 of 4 bytes
      {"\xC0\x80", r + r},                   // overlong NUL
      {"\xED\xA0\x80", r + r + r},           // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},   // above U+10FFFF
      {"\x80\xBF", r + r},                   // lone continuation bytes
      {"\xE0\xA0\xC3\xA9", r + "\xC3\xA9"},  // cut short by a new lead byte
  };
  for (const auto& [in, out] : rows) {
    // The std::string bytes are viewed as uint8_t without copying, which is the form utf8_lossy
    // takes.
    EXPECT_EQ(utf8_lossy(std::span(reinterpret_cast<const std::uint8_t*>(in.data()), in.size())), out);
  }
}

}  // namespace
}  // namespace vantrel::client
