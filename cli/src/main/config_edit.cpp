// Editing `fallbacks` in a document's text at the places the TOML reader
// reports for its keys and values (a line and a column each). What the reader
// does not report is found in the text here: the byte offset of a place, and
// where a line ends after the comment that may follow a value.
#include "cli/src/main/config_edit.hpp"

#include <algorithm>
#include <sstream>
#include <vector>

#include <toml++/toml.h>

#include "cli/src/main/config.hpp"
#include "common/utf8.hpp"

namespace vantrel::cli {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The byte offsets of the reader's places. It counts lines by "\n" alone and
// columns from 1 in code points (a tab, an "\r", an "é" is one each), and
// starts after a byte order mark.
class Offsets {
 public:
  explicit Offsets(std::string_view text) : text_(text) {
    line_starts_.push_back(text.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0);
    for (std::size_t i = line_starts_.front(); i < text.size(); ++i) {
      if (text[i] == '\n') line_starts_.push_back(i + 1);
    }
  }

  // nullopt for a place the text does not have.
  std::optional<std::size_t> at(const toml::source_position& place) const {
    if (place.line == 0 || place.line > line_starts_.size() || place.column == 0) return std::nullopt;
    std::size_t at = line_starts_[place.line - 1];
    for (std::size_t column = 1; column < place.column; ++column) {
      if (at == text_.size() || text_[at] == '\n') return std::nullopt;
      do ++at;
      while (at < text_.size() && utf8_continuation(static_cast<unsigned char>(text_[at])));
    }
    return at;
  }

 private:
  std::string_view text_;
  std::vector<std::size_t> line_starts_;
};

// The bytes [begin, end) give way to `text`; begin == end inserts it.
struct Splice {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string text;
};

// Where the line holding `at` ends: at its "\n" or "\r\n", or at the end of
// the text. A comment may follow a value, and the reader keeps no place for
// its end.
std::size_t line_end(std::string_view text, std::size_t at) {
  const std::size_t nl = std::min(text.find('\n', at), text.size());
  return nl > at && text[nl - 1] == '\r' ? nl - 1 : nl;
}

// A new line takes the line end of the line it follows, or on a last line
// without one, the file's first.
std::string line_end_at(std::string_view text, std::size_t at) {
  if (at < text.size()) return text[at] == '\r' ? "\r\n" : "\n";
  const auto nl = text.find('\n');
  return nl != std::string_view::npos && nl > 0 && text[nl - 1] == '\r' ? "\r\n" : "\n";
}

// Where the last key/value of `table`'s own statements ends: its keys and
// those of the tables its dotted keys make, not those under a [header] of
// their own. The reader places a table made by dotted keys at its key, and
// one made by a header (an [[array of tables]] too) at the header's '[',
// before its key.
std::optional<toml::source_position> last_value_end(const toml::table& table) {
  std::optional<toml::source_position> last;
  for (auto&& [key, node] : table) {
    std::optional<toml::source_position> end;
    if (const auto* sub = node.as_table(); sub && !sub->is_inline()) {
      if (sub->source().begin == key.source().begin) end = last_value_end(*sub);
    } else if (key.source().begin < node.source().begin) {
      end = node.source().end;
    }
    if (end && (!last || *last < *end)) last = end;
  }
  return last;
}

std::optional<Splice> plan(std::string_view text, const toml::table& root, const std::string& list) {
  const Offsets offsets(text);
  auto replace = [&](const toml::node& value) -> std::optional<Splice> {
    const auto begin = offsets.at(value.source().begin), end = offsets.at(value.source().end);
    if (!begin || !end || *begin > *end) return std::nullopt;
    return Splice{*begin, *end, list};
  };
  auto insert = [&](const toml::source_position& after, std::string added) -> std::optional<Splice> {
    const auto at = offsets.at(after);
    if (!at) return std::nullopt;
    return Splice{*at, *at, std::move(added)};
  };

  const auto client = root.find("client");
  if (client == root.end()) return std::nullopt;
  // The array form: `fallbacks` is the fifth element.
  if (const auto* array = client->second.as_array()) {
    if (array->size() > 4) return replace((*array)[4]);
    if (array->size() == 4) return insert((*array)[3].source().end, ", " + list);
    return std::nullopt;
  }
  const auto* table = client->second.as_table();
  if (!table) return std::nullopt;
  if (const toml::node* old = table->get("fallbacks")) return replace(*old);
  const auto last = last_value_end(*table);
  if (!last) return std::nullopt;
  if (table->is_inline()) return insert(*last, ", fallbacks = " + list);

  // A line of its own after the last key/value, before the comments and
  // blank lines that may lead into the next table: `client.fallbacks` where
  // dotted keys make the table (it is placed at its key), else under
  // [client].
  const auto at = offsets.at(*last);
  if (!at) return std::nullopt;
  const std::size_t end = line_end(text, *at);
  const bool dotted = table->source().begin == client->first.source().begin;
  return Splice{end, end, line_end_at(text, end) + (dotted ? "client.fallbacks = " : "fallbacks = ") + list};
}

// As the reader writes them: basic strings with escapes, non-ASCII text as it is.
std::string array_text(std::span<const std::string> texts) {
  std::ostringstream out;
  out << '[';
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out << ", ";
    out << toml::toml_formatter{toml::value<std::string>(texts[i]), toml::format_flags::allow_unicode_strings};
  }
  out << ']';
  return out.str();
}

void drop_fallbacks(toml::table& root) {
  toml::node* client = root.get("client");
  if (!client) return;
  if (auto* table = client->as_table()) {
    table->erase("fallbacks");
  } else if (auto* array = client->as_array(); array && array->size() > 4) {
    array->erase(array->begin() + 4);
  }
}

// Whether `after` reads as `expected`, and as `before` in every other key.
bool only_fallbacks_differ(std::string_view before, std::string_view after, const Config& expected) {
  auto config = parse_config(after);
  if (!config || *config != expected) return false;
  toml::parse_result old_doc = toml::parse(before), new_doc = toml::parse(after);
  if (!old_doc || !new_doc) return false;
  drop_fallbacks(old_doc.table());
  drop_fallbacks(new_doc.table());
  return old_doc.table() == new_doc.table();
}

}  // namespace

Result<std::optional<std::string>> edit_fallbacks(std::string_view text, std::span<const std::string> fallbacks) {
  // First: its guard keeps the TOML reader from nesting too deeply.
  auto config = parse_config(text);
  if (!config) return std::unexpected(std::move(config.error()));
  if (std::ranges::equal(config->client.fallbacks, fallbacks)) return std::nullopt;
  Config expected = *config;
  expected.client.fallbacks.assign(fallbacks.begin(), fallbacks.end());

  if (toml::parse_result doc = toml::parse(text)) {
    if (auto splice = plan(text, doc.table(), array_text(fallbacks))) {
      std::string edited(text);
      edited.replace(splice->begin, splice->end - splice->begin, splice->text);
      // The places only say where the edit goes; that it changed nothing
      // else, and that the result still reads, is checked here.
      if (only_fallbacks_differ(text, edited, expected)) return edited;
    }
  }
  return fail("could not change `fallbacks` alone, so the file is left as it was");
}

}  // namespace vantrel::cli
