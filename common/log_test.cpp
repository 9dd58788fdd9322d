/*
 * Tests of the log line formatter, the colour switch and the filter parsed from an environment
 * value, each driven with fixed inputs and exact expected strings. format_line gets a fixed time,
 * a level, a target and a message, plus a colour flag; colour_from_env_value gets a NO_COLOR value
 * and whether output is a terminal; Filter::from_env_value returns both the filter and the pieces
 * it set aside.
 */
#include "common/log.hpp"

#include <gtest/gtest.h>

namespace vantrel::log {
namespace {

using namespace std::chrono;

TEST(LogLine, PlainFormat) {
  // Seven microseconds shows as the six-digit fraction .000007, always in UTC with a Z suffix.
  auto t = sys_days{year{2026} / 12 / 12} + hours{13} + minutes{4} + seconds{5} + microseconds{7};
  // The level takes five columns, right-aligned, so INFO and WARN get a leading space and every
  // message starts in the same column.
  EXPECT_EQ(format_line(t, Level::Info, "vantrel", "hello", false), "2026-12-12T13:04:05.000007Z  INFO vantrel: hello");
  EXPECT_EQ(format_line(t, Level::Warn, "a::b", "w", false), "2026-12-12T13:04:05.000007Z  WARN a::b: w");
  EXPECT_EQ(format_line(t, Level::Error, "x", "e", false), "2026-12-12T13:04:05.000007Z ERROR x: e");
  EXPECT_EQ(format_line(t, Level::Debug, "x", "d", false), "2026-12-12T13:04:05.000007Z DEBUG x: d");
  EXPECT_EQ(format_line(t, Level::Trace, "x", "t", false), "2026-12-12T13:04:05.000007Z TRACE x: t");
}

TEST(LogLine, ColourDimsTimestampAndTargetAndColoursLevel) {
  // Midnight still prints all six fraction digits as zeros.
  auto t = sys_days{year{2026} / 1 / 2};
  std::string line = format_line(t, Level::Error, "vantrel", "boom", true);
  // Only the timestamp, the level and the target with its colon are wrapped in sequences; the
  // space between and the message itself stay bare.
  EXPECT_EQ(line, "\x1b[2m2026-01-02T00:00:00.000000Z\x1b[0m \x1b[31mERROR\x1b[0m \x1b[2mvantrel:\x1b[0m boom");
}

// Text from a peer, a file or the environment stays on its line and never
// drives the terminal; only the formatter's own colour sequences are raw.
TEST(LogLine, ControlsInTheMessageAreEscapedColourIsNot) {
  auto t = sys_days{year{2026} / 1 / 2};
  // The newline would start a forged second line that looks real; the escape and BEL bytes and a
  // two-byte UTF-8 control character would reach the terminal raw.
  const std::string reason = "handshake_rejected:x\n2026-01-02T00:00:00.000000Z  INFO vantrel: ok\x1b]0;t\x07\xc2\x9b";
  // A newline becomes backslash-n, other control bytes become backslash-x with two hex digits, and
  // the UTF-8 control becomes its code point in braces.
  EXPECT_EQ(format_line(t, Level::Error, "vantrel", reason, false),
            "2026-01-02T00:00:00.000000Z ERROR vantrel: handshake_rejected:x\\n2026-01-02T00:00:00.000000Z  INFO "
            "vantrel: ok\\x1b]0;t\\x07\\u{9b}");
  // Printable non-ASCII text such as the emoji passes unchanged while the carriage return is still
  // escaped, with colour on as well.
  EXPECT_EQ(format_line(t, Level::Info, "vantrel", "🚀 a\rb", true),
            "\x1b[2m2026-01-02T00:00:00.000000Z\x1b[0m \x1b[32m INFO\x1b[0m \x1b[2mvantrel:\x1b[0m 🚀 a\\rb");
}

TEST(LogColour, OnlyOnATerminalAndNoColorTurnsItOff) {
  struct Case {
    const char* no_color;
    bool terminal;
    bool colour;
  };
  const Case cases[] = {
      {nullptr, true, true},
      {"", true, true},
      {"1", true, false},
      {"\xff", true, true},  // not UTF-8: colour stays on
      // A file, a pipe or a journal: never, whatever NO_COLOR says.
      {nullptr, false, false},
      {"", false, false},
      {"1", false, false},
      {"\xff", false, false},
  };
  for (const Case& c : cases) {
    // The streamed text names the case, so a failure shows which NO_COLOR value and which output
    // kind it came from.
    EXPECT_EQ(colour_from_env_value(c.no_color, c.terminal), c.colour)
        << (c.no_color ? c.no_color : "unset") << (c.terminal ? ", terminal" : ", not a terminal");
  }
}

// A piece that is no directive is set aside, named as given, and the rest
// applies; "info" only when nothing else is left.
TEST(LogFilter, FromEnvironmentValue) {
  struct Case {
    const char* name;
    const char* value;
    std::vector<std::tuple<const char*, Level, bool>> checks;
    // Empty by default, for the cases where every piece parses.
    std::vector<std::string> ignored = {};
  };
  // Unset and empty differ: unset gives the info default, while an empty value or only commas give
  // a filter that shows nothing. Empty pieces between commas are skipped quietly and never listed
  // as ignored, as the ",," in the "nothing left" case shows.
  const Case cases[] = {
      {"unset means info",
       nullptr,
       {{"vantrel", Level::Info, true}, {"vantrel", Level::Debug, false}, {"x::y", Level::Error, true}}},
      {"empty means nothing", "", {{"vantrel", Level::Error, false}}},
      {"only commas mean nothing", ",,", {{"vantrel", Level::Error, false}}},
      {"warn hides info", "warn", {{"vantrel", Level::Info, false}, {"vantrel", Level::Warn, true}}},
      {"target directive covers paths below",
       "vantrel_client=debug",
       {{"vantrel_client", Level::Debug, true},
        {"vantrel_client::session", Level::Debug, true},
        {"vantrel_clientx", Level::Error, false},
        {"vantrel", Level::Error, false}}},
      {"one target shows no other target",
       "vantrel=debug",
       {{"vantrel", Level::Debug, true}, {"vantrel_client::session", Level::Error, false}}},
      {"an unknown level is set aside, the rest applies",
       "info,vantrel_client=verbose,vantrel_platform::tun=debug",
       {{"vantrel_platform::tun", Level::Debug, true},
        {"vantrel_client::session", Level::Debug, false},
        {"vantrel_client::session", Level::Info, true}},
       {"vantrel_client=verbose"}},
      {"no default is added to what is left",
       "vantrel=debug,vantrel=loud",
       {{"vantrel", Level::Debug, true}, {"other", Level::Error, false}},
       {"vantrel=loud"}},
      {"nothing left means info",
       "info;debug,=debug,a b=info,,x=",
       {{"vantrel", Level::Info, true}, {"vantrel", Level::Debug, false}},
       {"info;debug", "=debug", "a b=info", "x="}},
      {"most specific directive wins",
       "warn,vantrel_client=info,vantrel_client::session=error",
       {{"vantrel_client::connection", Level::Info, true},
        {"vantrel_client::session", Level::Warn, false},
        {"vantrel", Level::Info, false},
        {"vantrel", Level::Warn, true}}},
      {"level names ignore case", "DEBUG", {{"a", Level::Debug, true}, {"a", Level::Trace, false}}},
      {"off", "info,vantrel=off", {{"vantrel", Level::Error, false}, {"b", Level::Info, true}}},
      {"not UTF-8 means info", "\xff", {{"a", Level::Info, true}, {"a", Level::Debug, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The returned value carries both the filter and the list of pieces that were set aside.
    const EnvFilter env = Filter::from_env_value(c.value);
    for (auto& [target, level, want] : c.checks) {
      EXPECT_EQ(env.filter.enabled(target, level), want) << target << " at " << int(level);
    }
    // Ignored pieces are compared exactly, in input order and with their text as written.
    EXPECT_EQ(env.ignored, c.ignored);
  }
}

}  // namespace
}  // namespace vantrel::log
