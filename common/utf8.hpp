// UTF-8 validity, for texts that arrive from outside: arguments, environment
// variables, files; and the escaping that makes such texts safe to write to a
// terminal or a log.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vantrel {

// What a UTF-8 lead byte announces: the length of its sequence (0 for a
// byte that starts none) and the range its second byte must fall in, which
// rules out overlong forms, surrogates and code points above U+10FFFF.
struct Utf8Lead {
  std::size_t length;
  unsigned char second_lo, second_hi;
};
Utf8Lead utf8_lead(unsigned char byte);
// Whether `byte` continues a sequence (10xxxxxx).
constexpr bool utf8_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s);

// `text` with every control character made visible, so that it can neither
// break a line nor drive a terminal: \n, \r and \t as those two characters;
// the other C0 controls and DEL as \xNN; the C1 controls U+0080 to U+009F as
// \u{NN}; and each byte that is not part of valid UTF-8 as \xNN (lowercase
// hex). Everything else, other non-ASCII text and backslashes included, is
// copied as it is.
std::string escape_controls(std::string_view text);
// Appends escape_controls(text) to `out`.
void append_escaped(std::string& out, std::string_view text);

}  // namespace vantrel
