/*
 * Checks the configuration reader's text helpers through their public functions only. It covers
 * the position report and how it windows long lines, the escaping and cutting of quoted values,
 * and positional float texts. It also covers the key-dot guard, which must ignore strings,
 * comments and values, and the typo distance with its nearest-key choice. Each table-driven test
 * streams the case name or input on failure, so the failing row is named.
 */
#include "cli/src/main/toml_text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <tuple>

namespace vantrel::cli {
namespace {

// Column 5 puts the caret after four spaces: the caret offset is column minus one, and the gutter
// is one space wider than the line number "2".
TEST(PositionReport, CaretUnderTheColumn) {
  EXPECT_EQ(position_report("[client]\na = \n", {2, 5}, "reason"),
            "TOML parse error at line 2, column 5\n"
            "  |\n"
            "2 | a = \n"
            "  |     ^\n"
            "reason");
  // The gutter widens with the line number; a CR before the line end is not shown.
  std::string text(9, '\n');
  // nth_line drops a CR that ends the line, so "key = 1" is shown without it.
  text += "key = 1\r\n";
  EXPECT_EQ(position_report(text, {10, 1}, "r"),
            "TOML parse error at line 10, column 1\n"
            "   |\n"
            "10 | key = 1\n"
            "   | ^\n"
            "r");
  // A place past the last line shows an empty line; no place, the bare reason.
  EXPECT_EQ(position_report("a", {3, 1}, "r"), "TOML parse error at line 3, column 1\n  |\n3 | \n  | ^\nr");
  EXPECT_EQ(position_report("a", {}, "r"), "r");
}

// Middle case traced: 1001 code points, column 501, so caret 500. The window starts at 500 - 60 =
// 440 and ends at 560, so it holds 60 a's, the X and 59 b's, with cuts on both sides. The caret
// lands at 500 - 440 + 3 = 63. Past the end: the start is pulled back to 501 - 120 = 381, there is
// no trailing cut, and the caret is 501 - 381 + 3 = 123.
TEST(PositionReport, LongLinesShowAnExcerptAroundTheColumn) {
  struct Case {
    const char* name;
    std::string line;
    std::size_t column;
    std::string shown;  // the line as shown, and the caret's offset in it
    std::size_t caret;
  };
  const std::string a(500, 'a'), b(500, 'b'), e120 = [] {
    std::string s;
    for (int i = 0; i < 120; ++i) s += "é";
    return s;
  }();
  const Case cases[] = {
      {"exactly the excerpt", std::string(120, 'x'), 120, std::string(120, 'x'), 119},
      {"column at the start", "X" + std::string(200, 'x'), 1, "X" + std::string(119, 'x') + "...", 0},
      {"column in the middle", a + "X" + b, 501, "..." + std::string(60, 'a') + "X" + std::string(59, 'b') + "...", 63},
      {"column past the line end", a + "X", 502, "..." + std::string(119, 'a') + "X", 123},
      {"cut between code points", "é" + e120 + "é", 1, "é" + e120.substr(0, 119 * 2) + "...", 0},
  };
  for (const auto& c : cases) {
    std::string want = "TOML parse error at line 1, column " + std::to_string(c.column) + "\n  |\n1 | " + c.shown +
                       "\n  | " + std::string(c.caret, ' ') + "^\nr";
    EXPECT_EQ(position_report(c.line + "\nnext line", {1, c.column}, "r"), want) << c.name;
  }
}

TEST(QuotedText, EscapesLikeADebugString) {
  const std::pair<std::string, std::string> cases[] = {
      {"yes", R"("yes")"},
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"l1\nl2\r\t", R"("l1\nl2\r\t")"},
      {std::string("nul\0", 4), R"("nul\0")"},
      {"\x1b[31m\x7f", R"("\u{1b}[31m\u{7f}")"},
      {"é 😀 'q'", R"("é 😀 'q'")"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(quoted_text(in), out) << in;
}

// Cuts count code points, not bytes. The 120th code point is the first newline, escaped inside the
// quotes; a 4-byte emoji counts as one.
TEST(QuotedExcerpt, LongTextsAreCutAfterTheClosingQuote) {
  const std::pair<std::string, std::string> cases[] = {
      {std::string(120, 'x'), "\"" + std::string(120, 'x') + "\""},
      {std::string(121, 'x'), "\"" + std::string(120, 'x') + "\"..."},
      {std::string(119, 'x') + "\n\n", "\"" + std::string(119, 'x') + "\\n\"..."},
      {std::string(119, 'x') + "😀😀", "\"" + std::string(119, 'x') + "😀\"..."},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(quoted_excerpt(in), out) << in;
}

// Traces: 1e21 has one digit and exponent 21, so 21 zeros and ".0" follow it. 1e-7 gives "0." plus
// six zeros, then "1". 123.456 has digits 123456 and exponent 2, so the point goes after "123".
TEST(FloatText, ShortestPositionalWithADecimal) {
  const std::pair<double, std::string> cases[] = {
      {1.5, "1.5"},
      {1.0, "1.0"},
      {-2.0, "-2.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {1e-7, "0.0000001"},
      {123.456, "123.456"},
      {1e21, "1000000000000000000000.0"},
      {1e300, "1" + std::string(300, '0') + ".0"},
      {1.0 / 0.0, "inf"},
      {-1.0 / 0.0, "-inf"},
      {0.0 / 0.0, "NaN"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(float_text(in), out) << out;
}

// With a limit of 2, the third key dot is reported. In "a.b.c.d" it sits at column 6. In
// "[a.b.c.d]" the bracket shifts it to column 7.
TEST(ExcessKeySeparator, CountsDotsInKeysOnly) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<TextPlace> place;  // with a limit of 2
  };
  const Case cases[] = {
      {"at the limit", "a.b.c = 1", std::nullopt},
      {"one past the limit", "a.b.c.d = 1", TextPlace{1, 6}},
      {"header", "x = 1\n[a.b.c.d]", TextPlace{2, 7}},
      {"basic string", R"(a = "x.y.z.w")", std::nullopt},
      {"escaped quote stays inside", R"(a = "\"...")", std::nullopt},
      {"literal string", "a = 'x.y.z.w'", std::nullopt},
      {"comment", "# a.b.c.d\nx = 1", std::nullopt},
      {"multi-line basic", "a = \"\"\"\n.\n.\\\"\"\".\n.\"\"\"", std::nullopt},
      {"multi-line literal", "a = '''\n...\n'''", std::nullopt},
      {"quotes before the closing three", "a = \"\"\"x\"\"\"\"\"\nb.c.d.e = 1", TextPlace{2, 6}},
      {"unclosed string ends at the line end", "a = \"...\nb.c.d.e = 1", TextPlace{2, 6}},
      {"column in code points", "a = 'é'\n\"é\".b.c.d = 1", TextPlace{2, 8}},
      {"floats and times", "a = 1.5\nb = -2.5e3\nc = 07:32:00.999\nd = 1979-05-27T07:32:00.5Z", std::nullopt},
      {"floats in a multi-line array", "a = [\n  1.5,\n  [2.5, 3.5],\n]\nb.c = 4.5", std::nullopt},
      {"key after a multi-line array", "a = [\n1.5,\n]\nb.c.d.e = 1", TextPlace{4, 6}},
      {"inline table keys", "a = { b.c.d.e = 1 }", TextPlace{1, 12}},
      {"inline table key after a value", "a = { x = 1.5, b.c.d.e = 1 }", TextPlace{1, 21}},
      {"inline table in an array", "a = [1.5, { b.c.d.e = 1 }]", TextPlace{1, 18}},
      {"values of nested inline tables", "a = { b = { c = 1.5 }, d = [2.5, 3.5] }", std::nullopt},
      {"line end inside an inline table", "a = { x = 1.5\nb.c.d.e = 1", TextPlace{2, 6}},
      {"array of tables header", "a = 1.5\n[[b.c.d.e]]", TextPlace{2, 8}},
  };
  // Each expected place is in code points from 1: the quoted "é" key part counts one column, which
  // gives column 8 on its line.
  for (const auto& c : cases) EXPECT_EQ(excess_key_separator(c.text, 2), c.place) << c.name;
}

// A swap ("tsl") and an insertion ("peerid") each cost one edit. "t" and "xs" are two edits away,
// which is not less than their size. "nbld" and the 100,000-byte key differ in length by more than
// 2, so they are turned away before any table is built.
TEST(TypoDistance, SmallEditsOfKeysLongerThanTheEdits) {
  const std::tuple<std::string, std::string_view, std::optional<std::size_t>> cases[] = {
      {"tsl", "tls", 1},
      {"TLS", "tls", 0},
      {"Client", "client", 0},
      {"fallback", "fallbacks", 1},
      {"peer-id", "peer_id", 1},
      {"peerid", "peer_id", 1},
      {"enbld", "enabled", 2},
      {"nbld", "enabled", std::nullopt},
      {"server_endpiont", "server_endpoint", 1},
      {"tl", "tls", 1},
      {"t", "tls", std::nullopt},   // two edits, as many as the key has
      {"xs", "tls", std::nullopt},  // likewise
      {"", "tls", std::nullopt},
      {std::string(100'000, 'x'), "tls", std::nullopt},
  };
  for (const auto& [key, known, distance] : cases) EXPECT_EQ(typo_distance(key, known), distance) << key;

  const std::string_view known[] = {"peer_id", "identity_key", "tls", "tlx"};
  // "tls" and "tlx" are both one edit away; the strict comparison keeps the earlier one.
  EXPECT_EQ(nearest_key("tlz", known), "tls");  // the first of two as near
  EXPECT_EQ(nearest_key("peer_ic", known), "peer_id");
  EXPECT_EQ(nearest_key("colour", known), std::nullopt);
}

}  // namespace
}  // namespace vantrel::cli
