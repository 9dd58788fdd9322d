#include "common/utf8.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

namespace vantrel {
namespace {

// What a lead byte announces: the length of its sequence (0 for a byte
// that starts none) and the range its second byte must fall in, which rules
// out overlong forms, surrogates and code points above U+10FFFF.
struct Utf8Lead {
  std::size_t length;
  unsigned char second_lo, second_hi;
};

Utf8Lead utf8_lead(unsigned char b) {
  if (b < 0x80) return {1, 0, 0};
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

// The length of the valid UTF-8 sequence starting at s[i], or 0 when the
// bytes there are not one.
std::size_t sequence_length(std::string_view s, std::size_t i) {
  const Utf8Prefix p = utf8_prefix(s, i);
  return p.complete ? p.length : 0;
}

bool is_c0_or_del(unsigned char c) { return c < 0x20 || c == 0x7F; }

// The code point of the valid sequence of `n` > 1 bytes at s[i].
char32_t code_point(std::string_view s, std::size_t i, std::size_t n) {
  char32_t cp = static_cast<unsigned char>(s[i]) & (0x7Fu >> n);
  for (std::size_t k = 1; k < n; ++k) cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3Fu);
  return cp;
}

// Non-ASCII code points that drive a terminal or make a line read other than
// it is: the C1 controls, the bidirectional marks, embeddings, overrides and
// isolates, and the line and paragraph separators.
bool is_hidden_control(char32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x2028 && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

Utf8Prefix utf8_prefix(std::string_view s, std::size_t i) {
  const Utf8Lead lead = utf8_lead(static_cast<unsigned char>(s[i]));
  if (lead.length == 0) return {0, false};
  std::size_t good = 1;
  while (good < lead.length && i + good < s.size()) {
    const auto b = static_cast<unsigned char>(s[i + good]);
    const bool fits = good == 1 ? (b >= lead.second_lo && b <= lead.second_hi) : utf8_continuation(b);
    if (!fits) break;
    ++good;
  }
  return {good, good == lead.length};
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = sequence_length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

void append_escaped(std::string& out, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // Copy the run that needs nothing in one go.
    std::size_t run = i;
    std::size_t n = 0;
    char32_t cp = 0;
    while (run < text.size()) {
      const auto c = static_cast<unsigned char>(text[run]);
      if (c < 0x80 && !is_c0_or_del(c)) {
        ++run;
        continue;
      }
      n = c < 0x80 ? 1 : sequence_length(text, run);
      if (n > 1 && !is_hidden_control(cp = code_point(text, run, n))) {
        run += n;
        continue;
      }
      break;
    }
    out.append(text.substr(i, run - i));
    if (run == text.size()) return;
    const auto c = static_cast<unsigned char>(text[run]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (n > 1) {
      out += fmt::format("\\u{{{:02x}}}", static_cast<std::uint32_t>(cp));
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
    i = run + std::max<std::size_t>(n, 1);
  }
}

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text);
  return out;
}

}  // namespace vantrel
