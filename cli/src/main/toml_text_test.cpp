#include "cli/src/main/toml_text.hpp"

#include <gtest/gtest.h>

namespace vantrel::cli {
namespace {

TEST(PositionReport, CaretUnderTheColumn) {
  EXPECT_EQ(position_report("[client]\na = \n", {2, 5}, "reason"),
            "TOML parse error at line 2, column 5\n"
            "  |\n"
            "2 | a = \n"
            "  |     ^\n"
            "reason");
  // The gutter widens with the line number; a CR before the line end is not shown.
  std::string text(9, '\n');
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

TEST(ExcessKeySeparator, CountsDotsOutsideStringsAndComments) {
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
  };
  for (const auto& c : cases) EXPECT_EQ(excess_key_separator(c.text, 2), c.place) << c.name;
}

}  // namespace
}  // namespace vantrel::cli
