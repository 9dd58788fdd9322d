/*
 * Checks the strict validator and the control escaper against tables of cases, one row per input;
 * each row carries a name that is streamed into the failure message, so a failing row names itself
 * while the other rows still run.
 */
#include "common/utf8.hpp"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

// The invalid rows each hit a different rejection: a byte that starts no sequence (0x80, 0xff), a
// sequence cut short, a 0xc0 lead, 0xe0 with a second byte below 0xa0, 0xed with one above 0x9f,
// and 0xf4 with one above 0x8f.
TEST(Utf8, StrictValidity) {
  struct Case {
    const char* name;
    std::string_view text;
    bool valid;
  };
  const Case cases[] = {
      {"ascii", "vantrel", true},
      {"two bytes", "\xc3\xa9", true},
      {"em dash", "\xe2\x80\x94", true},
      {"four bytes", "\xf0\x9f\x9a\x80", true},
      {"lone continuation", "\x80", false},
      {"truncated", "\xe2\x80", false},
      {"overlong slash", "\xc0\xaf", false},
      {"overlong three bytes", "\xe0\x80\xaf", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"above U+10FFFF", "\xf4\x90\x80\x80", false},
      {"0xff", "a\xff", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_utf8(c.text), c.valid) << c.name;
}

TEST(Utf8, EscapeControlsMakesControlsVisibleAndKeepsText) {
  using namespace std::string_view_literals;
  struct Case {
    const char* name;
    std::string_view text;
    std::string_view escaped;
  };
  const Case cases[] = {
      {"plain ascii", "Connection to 192.0.2.1:443 failed", "Connection to 192.0.2.1:443 failed"},
      {"non-ASCII text stays", "✅ caf\xc3\xa9 — 🚀", "✅ caf\xc3\xa9 — 🚀"},
      {"backslashes stay", "C:\\vpn\\n", "C:\\vpn\\n"},
      {"forged log line", "x\n2026-01-01T00:00:00.000000Z  INFO vantrel: ok",
       "x\\n2026-01-01T00:00:00.000000Z  INFO vantrel: ok"},
      {"carriage return and tab", "a\rb\tc", "a\\rb\\tc"},
      {"window title", "\x1b]0;title\x07", "\\x1b]0;title\\x07"},
      {"clear screen", "\x1b[2J\x1b[H", "\\x1b[2J\\x1b[H"},
      {"NUL and DEL", "a\0b\x7f"sv, "a\\x00b\\x7f"},
      {"C1 CSI and first and last C1",
       "\xc2\x9b"
       "2J \xc2\x80\xc2\x9f",
       "\\u{9b}2J \\u{80}\\u{9f}"},
      {"U+00A0 is no control", "\xc2\xa0", "\xc2\xa0"},
      // A reason that reads "ok" but holds "ko" behind a right-to-left override.
      {"right-to-left override", "ok \u202eko\u202c", "ok \\u{202e}ko\\u{202c}"},
      {"isolates", "\u2066a\u2067b\u2068c\u2069", "\\u{2066}a\\u{2067}b\\u{2068}c\\u{2069}"},
      {"marks", "\u200e\u200f\u061c", "\\u{200e}\\u{200f}\\u{61c}"},
      {"embeddings", "\u202a\u202b\u202d", "\\u{202a}\\u{202b}\\u{202d}"},
      {"line and paragraph separators", "a\u2028b\u2029c", "a\\u{2028}b\\u{2029}c"},
      // Their neighbours are ordinary text: joiners build emoji, and the rest
      // of the punctuation block is typography.
      {"neighbours stay", "\u200d\u2027\u202f\u2065\u206a\u2014", "\u200d\u2027\u202f\u2065\u206a\u2014"},
      {"Arabic and Hebrew text stays", "\u0645\u0631\u062d\u0628\u0627 \u05e9\u05dc\u05d5\u05dd",
       "\u0645\u0631\u062d\u0628\u0627 \u05e9\u05dc\u05d5\u05dd"},
      {"invalid bytes one by one",
       "a\xff\xfe"
       "b",
       "a\\xff\\xfeb"},
      {"truncated sequence then text",
       "\xe2\x80"
       "ok",
       "\\xe2\\x80ok"},
      {"overlong form of ESC", "\xc0\x9b", "\\xc0\\x9b"},
      {"empty", "", ""},
  };
  // Output is compared byte for byte, so escaping too much fails as surely as escaping too little.
  for (const auto& c : cases) EXPECT_EQ(escape_controls(c.text), c.escaped) << c.name;
}

}  // namespace
}  // namespace vantrel
