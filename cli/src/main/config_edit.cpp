// Editing `fallbacks` in a document's text. A small scanner finds the
// statements (table headers and key/values) and the bytes each value takes.
// It runs only on text the TOML reader has accepted, so it tells the forms
// apart without checking them; whatever it does not expect ends the scan and
// the document is left as it was.
#include "cli/src/main/config_edit.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <sstream>
#include <vector>

#include <toml++/toml.h>

#include "cli/src/main/config.hpp"

namespace vantrel::cli {
namespace {

using Key = std::vector<std::string>;

struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;  // one past
};

// A key/value inside an inline table.
struct Entry {
  Key key;
  Span value;
};

// A table header or a key/value outside any value. Keys are decoded, so
// `"client"` and `client` are the same key.
struct Statement {
  bool header = false;
  bool array_header = false;
  Key key;
  Span value;                  // key/values only
  std::vector<Span> elements;  // of the value, when it is an array
  std::vector<Entry> entries;  // of the value, when it is an inline table
  std::size_t line_end = 0;    // where its line's "\n" or "\r\n" starts; the text's size on the last line
};

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {
    if (text_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
  }

  std::optional<std::vector<Statement>> statements() {
    std::vector<Statement> out;
    for (;;) {
      skip_space();
      if (pos_ == text_.size()) return out;
      Statement s;
      if (!(peek() == '[' ? header(s) : key_value(s))) return std::nullopt;
      skip_blanks();
      skip_comment();
      if (!at_line_end()) return std::nullopt;
      s.line_end = pos_;
      out.push_back(std::move(s));
    }
  }

 private:
  char peek(std::size_t ahead = 0) const { return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0'; }
  bool take(char c) {
    if (pos_ >= text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  bool at_line_end() const { return pos_ >= text_.size() || peek() == '\n' || (peek() == '\r' && peek(1) == '\n'); }
  void skip_blanks() {
    while (peek() == ' ' || peek() == '\t') ++pos_;
  }
  void skip_comment() {
    if (peek() != '#') return;
    while (!at_line_end()) ++pos_;
  }
  // What separates statements and array elements.
  void skip_space() {
    for (;;) {
      skip_blanks();
      skip_comment();
      if (pos_ >= text_.size() || !at_line_end()) return;
      pos_ += peek() == '\r' ? 2 : 1;
    }
  }

  bool header(Statement& s) {
    s.header = true;
    ++pos_;
    s.array_header = take('[');
    skip_blanks();
    if (!key(s.key)) return false;
    skip_blanks();
    return take(']') && (!s.array_header || take(']'));
  }

  bool key_value(Statement& s) {
    if (!key(s.key)) return false;
    skip_blanks();
    if (!take('=')) return false;
    skip_blanks();
    s.value.begin = pos_;
    if (!value(&s.elements, &s.entries)) return false;
    s.value.end = pos_;
    return true;
  }

  bool key(Key& out) {
    for (;;) {
      std::string part;
      if (!key_part(part)) return false;
      out.push_back(std::move(part));
      skip_blanks();
      if (!take('.')) return true;
      skip_blanks();
    }
  }

  bool key_part(std::string& out) {
    if (peek() == '"') return basic_string(out);
    if (peek() == '\'') return literal_string(out);
    while (bare_key_char(peek())) out += text_[pos_++];
    return !out.empty();
  }

  bool literal_string(std::string& out) {
    ++pos_;
    while (!take('\'')) {
      if (at_line_end()) return false;
      out += text_[pos_++];
    }
    return true;
  }

  bool basic_string(std::string& out) {
    ++pos_;
    while (!take('"')) {
      if (at_line_end()) return false;
      const char c = text_[pos_++];
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= text_.size()) return false;
      switch (const char e = text_[pos_++]) {
        case 'b': out += '\b'; break;
        case 't': out += '\t'; break;
        case 'n': out += '\n'; break;
        case 'f': out += '\f'; break;
        case 'r': out += '\r'; break;
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case 'u':
        case 'U': {
          const std::size_t digits = e == 'u' ? 4 : 8;
          if (pos_ + digits > text_.size()) return false;
          std::uint32_t cp = 0;
          const char* first = text_.data() + pos_;
          auto [end, ec] = std::from_chars(first, first + digits, cp, 16);
          if (ec != std::errc{} || end != first + digits || cp > 0x10FFFF) return false;
          append_utf8(out, cp);
          pos_ += digits;
          break;
        }
        default: return false;
      }
    }
    return true;
  }

  bool multi_line_string(char quote) {
    pos_ += 3;
    while (pos_ < text_.size()) {
      if (quote == '"' && peek() == '\\') {
        pos_ += 2;
        continue;
      }
      std::size_t run = 0;
      while (peek(run) == quote) ++run;
      // Up to two quotes before the closing three belong to the string.
      if (run >= 3) {
        pos_ += run;
        return run <= 5;
      }
      pos_ += std::max<std::size_t>(run, 1);
    }
    return false;
  }

  // Skips one value. The elements of an array or the keys of an inline
  // table at this level go to `elements` or `entries` when given.
  bool value(std::vector<Span>* elements = nullptr, std::vector<Entry>* entries = nullptr) {
    const char c = peek();
    if (c == '"' || c == '\'') {
      if (peek(1) == c && peek(2) == c) return multi_line_string(c);
      std::string ignored;
      return c == '"' ? basic_string(ignored) : literal_string(ignored);
    }
    if (c == '[') return array(elements);
    if (c == '{') return inline_table(entries);
    return scalar();
  }

  bool array(std::vector<Span>* elements) {
    ++pos_;
    for (;;) {
      skip_space();
      if (take(']')) return true;
      const std::size_t begin = pos_;
      if (!value()) return false;
      if (elements) elements->push_back({begin, pos_});
      skip_space();
      if (!take(',') && peek() != ']') return false;
    }
  }

  bool inline_table(std::vector<Entry>* entries) {
    ++pos_;
    for (;;) {
      skip_space();
      if (take('}')) return true;
      Entry e;
      if (!key(e.key)) return false;
      skip_blanks();
      if (!take('=')) return false;
      skip_blanks();
      e.value.begin = pos_;
      if (!value()) return false;
      e.value.end = pos_;
      if (entries) entries->push_back(std::move(e));
      skip_space();
      if (!take(',') && peek() != '}') return false;
    }
  }

  // Numbers, booleans, dates and times: up to the next separator, without
  // trailing blanks (a date and a time may be parted by a blank).
  bool scalar() {
    const std::size_t begin = pos_;
    constexpr std::string_view kStops = ",]}#\r\n";
    while (pos_ < text_.size() && kStops.find(text_[pos_]) == std::string_view::npos) ++pos_;
    while (pos_ > begin && (text_[pos_ - 1] == ' ' || text_[pos_ - 1] == '\t')) --pos_;
    return pos_ > begin;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// The text that replaces the bytes of `replaced` (empty: an insertion).
struct Splice {
  Span replaced;
  std::string text;
};

// A new line takes the line end of the line it follows, or on a last line
// without one, the file's first.
std::string line_end_at(std::string_view text, std::size_t at) {
  if (at < text.size()) return text[at] == '\r' ? "\r\n" : "\n";
  const auto nl = text.find('\n');
  return nl != std::string_view::npos && nl > 0 && text[nl - 1] == '\r' ? "\r\n" : "\n";
}

Splice insert(std::size_t at, std::string text) { return Splice{{at, at}, std::move(text)}; }

// `client` given as a value: an inline table, or the array form.
std::optional<Splice> plan_in_value(std::string_view text, const Statement& s, const std::string& list) {
  if (text[s.value.begin] == '{') {
    for (const Entry& e : s.entries) {
      if (e.key == Key{"fallbacks"}) return Splice{e.value, list};
    }
    if (s.entries.empty()) return std::nullopt;
    return insert(s.entries.back().value.end, ", fallbacks = " + list);
  }
  // The array form: `fallbacks` is the fifth element.
  if (s.elements.size() > 4) return Splice{s.elements[4], list};
  if (s.elements.size() == 4) return insert(s.elements[3].end, ", " + list);
  return std::nullopt;
}

std::optional<Splice> plan(std::string_view text, const std::vector<Statement>& statements, const std::string& list) {
  bool at_top = true, in_client = false;
  const Statement* last_in_client = nullptr;  // under a `[client]` header
  const Statement* last_dotted = nullptr;     // a top-level `client.` key
  for (const Statement& s : statements) {
    if (s.header) {
      at_top = false;
      in_client = !s.array_header && s.key == Key{"client"};
      continue;
    }
    if (in_client) {
      if (s.key == Key{"fallbacks"}) return Splice{s.value, list};
      last_in_client = &s;
    } else if (at_top && !s.key.empty() && s.key[0] == "client") {
      if (s.key.size() == 1) return plan_in_value(text, s, list);
      if (s.key == Key{"client", "fallbacks"}) return Splice{s.value, list};
      last_dotted = &s;
    }
  }
  // After the end of the last value, before the comments and blank lines
  // that may lead into the next table.
  if (last_in_client) {
    const std::size_t at = last_in_client->line_end;
    return insert(at, line_end_at(text, at) + "fallbacks = " + list);
  }
  if (last_dotted) {
    const std::size_t at = last_dotted->line_end;
    return insert(at, line_end_at(text, at) + "client.fallbacks = " + list);
  }
  return std::nullopt;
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

  if (auto statements = Scanner(text).statements()) {
    if (auto splice = plan(text, *statements, array_text(fallbacks))) {
      std::string edited(text);
      edited.replace(splice->replaced.begin, splice->replaced.end - splice->replaced.begin, splice->text);
      if (only_fallbacks_differ(text, edited, expected)) return edited;
    }
  }
  return fail("could not change `fallbacks` alone, so the file is left as it was");
}

}  // namespace vantrel::cli
