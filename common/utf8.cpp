#include "common/utf8.hpp"

#include <fmt/format.h>

namespace vantrel {
namespace {

// The length of the valid UTF-8 sequence starting at s[i], or 0 when the
// bytes there are not one.
std::size_t sequence_length(std::string_view s, std::size_t i) {
  const Utf8Lead lead = utf8_lead(static_cast<unsigned char>(s[i]));
  if (lead.length <= 1) return lead.length;
  if (i + lead.length > s.size()) return 0;
  const auto second = static_cast<unsigned char>(s[i + 1]);
  if (second < lead.second_lo || second > lead.second_hi) return 0;
  for (std::size_t k = 2; k < lead.length; ++k) {
    if (!utf8_continuation(static_cast<unsigned char>(s[i + k]))) return 0;
  }
  return lead.length;
}

bool is_c0_or_del(unsigned char c) { return c < 0x20 || c == 0x7F; }

// C1 controls are U+0080 to U+009F: 0xC2 followed by 0x80 to 0x9F.
bool is_c1(std::string_view s, std::size_t i, std::size_t n) {
  return n == 2 && static_cast<unsigned char>(s[i]) == 0xC2 && static_cast<unsigned char>(s[i + 1]) <= 0x9F;
}

}  // namespace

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
    while (run < text.size()) {
      const auto c = static_cast<unsigned char>(text[run]);
      if (c < 0x80 && !is_c0_or_del(c)) {
        ++run;
        continue;
      }
      n = c < 0x80 ? 1 : sequence_length(text, run);
      if (n > 1 && !is_c1(text, run, n)) {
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
    } else if (n == 2) {
      // The code point is the second byte.
      out += fmt::format("\\u{{{:02x}}}", static_cast<unsigned char>(text[run + 1]));
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
    i = run + (n == 2 ? 2 : 1);
  }
}

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text);
  return out;
}

}  // namespace vantrel
