// libFuzzer target: the edit of `fallbacks` in a configuration's text.
//
// Input: byte 0 picks the new list, the rest is the document. A document
// that does not read is refused. One that does is edited (nothing to do when
// it already lists these texts): the edited text reads as the old one with
// the new `fallbacks`, holds every other key and value of the old one, and
// needs no further edit. It is refused only where the added line would take
// its keys past the reader's limit on '.' in keys. Documents with a code
// point the TOML reader itself trips on are left out (see below).
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "cli/src/main/config.hpp"
#include "cli/src/main/config_edit.hpp"
#include "cli/src/main/toml_text.hpp"

using namespace vantrel::cli;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

const std::array<std::vector<std::string>, 4> kLists = {{
    {},
    {"198.51.100.1"},
    {"198.51.100.1", "2001:db8::5"},
    {"a\"b\\c", "\xE2\x82\xAC\t"},
}};

// Whether `text` holds a code point that toml++ 3.3 cannot tell from white
// space: where it asks (outside strings and comments, or after a line-ending
// backslash) it reaches __builtin_unreachable. That is the TOML reader's
// fault, met before the edit; such documents are left out so that the edit
// is fuzzed.
bool holds_code_point_the_reader_trips_on(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    char32_t c = 0;
    if (b0 >= 0xC0 && b0 < 0xE0 && i + 1 < text.size()) {
      c = ((b0 & 0x1Fu) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu);
    } else if (b0 >= 0xE0 && b0 < 0xF0 && i + 2 < text.size()) {
      c = ((b0 & 0x0Fu) << 12) | ((static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 6) |
          (static_cast<unsigned char>(text[i + 2]) & 0x3Fu);
    }
    if ((c >= 0xA1 && c <= 0x499) || (c >= 0x2C5E && c <= 0x3057 && c != 0x3000) || (c >= 0xFB26 && c <= 0xFEFE)) {
      return true;
    }
  }
  return false;
}

// The document as JSON without `fallbacks`: every other key and value,
// compared as text rather than by the tables' own equality.
std::string without_fallbacks(std::string_view text) {
  toml::parse_result doc = toml::parse(text);
  check(static_cast<bool>(doc));
  toml::node* client = doc.table().get("client");
  if (auto* table = client->as_table()) {
    table->erase("fallbacks");
  } else if (auto* array = client->as_array(); array->size() > 4) {
    array->erase(array->begin() + 4);
  }
  std::ostringstream out;
  out << toml::json_formatter{doc.table()};
  return out.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::vector<std::string>& fallbacks = kLists[data[0] % kLists.size()];
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (holds_code_point_the_reader_trips_on(text)) return 0;

  auto before = parse_config(text);
  auto edited = edit_fallbacks(text, fallbacks);
  if (!before || !edited) {
    check(!before || excess_key_separator(text, kMaxKeySeparators - 1).has_value());
    return 0;
  }
  if (!*edited) {
    check(before->client.fallbacks == fallbacks);
    return 0;
  }
  const std::string& after = **edited;
  Config expected = *before;
  expected.client.fallbacks = fallbacks;
  auto reread = parse_config(after);
  check(reread && *reread == expected);
  check(without_fallbacks(after) == without_fallbacks(text));
  auto again = edit_fallbacks(after, fallbacks);
  check(again && !*again);
  return 0;
}
