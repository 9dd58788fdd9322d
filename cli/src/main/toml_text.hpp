// Text helpers of the configuration reader: error positions, the found-value
// texts of its messages, the guard against runaway key nesting, and the
// closeness of a misspelt key to a known one.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vantrel::cli {

// A place in a document; line and column count from 1, columns in code points.
struct TextPlace {
  std::size_t line = 0;
  std::size_t column = 0;
  friend bool operator==(const TextPlace&, const TextPlace&) = default;
};

// At most this many code points of the offending line are shown: a document
// may be one long line, and the report must stay readable.
inline constexpr std::size_t kMaxExcerpt = 120;

// "TOML parse error at line L, column C", the offending line of `text` between
// gutter lines with a caret under the column, then `reason`:
//   TOML parse error at line 2, column 5
//     |
//   2 | a =
//     |     ^
//   reason
// A line longer than kMaxExcerpt code points shows only the kMaxExcerpt around
// the column, with "..." where it was cut.
std::string position_report(std::string_view text, TextPlace place, std::string_view reason);

// The text in double quotes with quotes, backslashes and control characters
// escaped (\" \\ \n \r \t \0, others as \u{1b}).
std::string quoted_text(std::string_view s);

// quoted_text of at most the first kMaxExcerpt code points of `s`, with "..."
// after the closing quote when `s` is longer.
std::string quoted_excerpt(std::string_view s);

// At most the first kMaxExcerpt code points of `s`, with "..." when it is
// longer.
std::string text_excerpt(std::string_view s);

// The shortest text that reads back as `value`, in positional notation with
// at least one decimal ("1.0", "0.0000001", "1e300" as 1 and 300 zeros);
// "inf", "-inf", "NaN".
std::string float_text(double value);

// Each level of table nesting that dotted keys or table headers create costs
// one '.' in a key; the TOML reader recurses once per level and would run out
// of stack on a document of a few hundred kilobytes. Dots in values (floats,
// times), strings and comments nest nothing and are not counted.
inline constexpr std::size_t kMaxKeySeparators = 4096;

// The place of the first '.' in a key (bare key, dotted key or table header,
// quoted parts excepted) beyond `limit`, when there is one.
std::optional<TextPlace> excess_key_separator(std::string_view text, std::size_t limit = kMaxKeySeparators);

// How far `key` is from `known` when it is likely a typo of it: 0 when they
// differ in case alone, else the number of edits (a byte inserted, removed
// or replaced, or two neighbours swapped) when that is at most 2 and less
// than the size of either; nullopt when they are not close.
std::optional<std::size_t> typo_distance(std::string_view key, std::string_view known);

// The known key nearest to `key` by typo_distance, the first on a tie;
// nullopt when none is close.
std::optional<std::string_view> nearest_key(std::string_view key, std::span<const std::string_view> known);

}  // namespace vantrel::cli
