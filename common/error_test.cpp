/*
 * Tests Error's context chain: message() is the outermost text, full() joins every message
 * outermost first with ": ", and report() puts the outermost line above a "Caused by:" block of
 * the inner ones. The cases also pin how report() indents multi-line causes and escapes control
 * characters, and that the innermost std::error_code survives context.
 */
#include "common/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace vantrel {
namespace {

TEST(Error, ContextChainsOutermostFirst) {
  // context() wraps the error so the new text becomes the outermost message, and the os-error text
  // stays as the innermost cause.
  Error e = Error("No such file or directory (os error 2)").context("Failed to read config file: /x");
  EXPECT_EQ(e.message(), "Failed to read config file: /x");
  EXPECT_EQ(e.full(), "Failed to read config file: /x: No such file or directory (os error 2)");
  // Formatting with fmt shows only the outermost message, the same text as message().
  EXPECT_EQ(fmt::format("{}", e), "Failed to read config file: /x");
}

TEST(Error, ReportForms) {
  struct Case {
    const char* name;
    Error error;
    const char* report;
  };
  // A single cause is indented four spaces with no index, while two or more get indices from 0
  // with the innermost last. Line breaks in the outermost message are escaped, but a cause keeps
  // its line breaks and its continuation lines are indented under its text.
  const Case cases[] = {
      {"no cause", Error("Either --config <PATH> or a 'connect' command must be provided."),
       "Either --config <PATH> or a 'connect' command must be provided."},
      {"one cause", Error("No such file").context("Failed to read config file: a.toml"),
       "Failed to read config file: a.toml\n\nCaused by:\n    No such file"},
      {"three causes", Error("inner").context("middle").context("outer").context("top"),
       "top\n\nCaused by:\n    0: outer\n    1: middle\n    2: inner"},
      {"multi-line single cause",
       Error("TOML parse error at line 1, column 3\n  |\n1 | a =\n  |   ^").context("Failed"),
       "Failed\n\nCaused by:\n    TOML parse error at line 1, column 3\n      |\n    1 | a =\n      |   ^"},
      {"multi-line among several", Error("line one\nline two").context("mid").context("top"),
       "top\n\nCaused by:\n    0: mid\n    1: line one\n       line two"},
      {"controls in the outermost message, its line break included",
       Error("No such file").context("Failed to read config file: a\nError: forged\x1b]0;t\x07"),
       "Failed to read config file: a\\nError: forged\\x1b]0;t\\x07\n\nCaused by:\n    No such file"},
      {"a cause keeps its line breaks, indented, and escapes the rest", Error("one\r\ntwo\x1b[2J").context("top"),
       "top\n\nCaused by:\n    one\\r\n    two\\x1b[2J"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.report(), c.report) << c.name;
}

// Callers decide on the innermost error's code, which context keeps.
TEST(Error, KeepsTheInnermostCodeThroughContext) {
  struct Case {
    const char* name;
    Error error;
    std::error_code code;
  };
  const Case cases[] = {
      {"from errno", Error::from_errno(ENOENT).context("Failed to read config file: a"),
       std::make_error_code(std::errc::no_such_file_or_directory)},
      {"from a boost error",
       Error::from(boost::system::error_code(EBUSY, boost::system::generic_category()))
           .context("rename")
           .context("outer"),
       std::make_error_code(std::errc::device_or_resource_busy)},
      {"given with the message", Error("gone", std::make_error_code(std::errc::broken_pipe)).context("outer"),
       std::make_error_code(std::errc::broken_pipe)},
      {"a text alone has none", Error("File exists (os error 17)").context("outer"), std::error_code()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.code(), c.code) << c.name;
    // Also checks truthiness, so a text-only Error reads as having no code.
    EXPECT_EQ(static_cast<bool>(c.error.code()), static_cast<bool>(c.code)) << c.name;
  }
}

TEST(Error, ElevenCausesKeepFiveColumns) {
  Error e("c10");
  // Builds causes c0 (just under top) through c10 (innermost), eleven in all.
  for (int i = 9; i >= 0; --i) e = std::move(e).context("c" + std::to_string(i));
  e = std::move(e).context("top");
  // Indices are right-aligned: "    9:" and "   10:" both take five columns, so the colons line
  // up.
  EXPECT_NE(e.report().find("\n    9: c9\n   10: c10"), std::string::npos) << e.report();
}

}  // namespace
}  // namespace vantrel
