#include "common/utf8.hpp"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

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

}  // namespace
}  // namespace vantrel
