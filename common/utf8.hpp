// UTF-8 validity, for texts that arrive from outside: arguments, environment
// variables, files; and the escaping that makes such texts safe to write to a
// terminal or a log.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vantrel {

// The UTF-8 sequence that starts at s[i]: how many of its bytes are valid
// (0 when s[i] starts none) and whether they make the whole sequence.
// Strict: no overlong forms, no surrogates, nothing above U+10FFFF.
struct Utf8Prefix {
  std::size_t length;
  bool complete;
};
Utf8Prefix utf8_prefix(std::string_view s, std::size_t i);
// Whether `byte` continues a sequence (10xxxxxx).
constexpr bool utf8_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s);

// `text` with every control character made visible, so that it can neither
// break a line, drive a terminal nor make a line read other than it is: \n,
// \r and \t as those two characters; the other C0 controls and DEL as \xNN;
// the C1 controls U+0080 to U+009F, the bidirectional marks, embeddings,
// overrides and isolates (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066
// to U+2069) and the line and paragraph separators (U+2028, U+2029) as
// \u{N} (at least two digits); and each byte that is not part of valid UTF-8
// as \xNN (lowercase hex). Everything else, other non-ASCII text and
// backslashes included, is copied as it is.
std::string escape_controls(std::string_view text);
// Appends escape_controls(text) to `out`.
void append_escaped(std::string& out, std::string_view text);

}  // namespace vantrel
