#include "cli/src/main/toml_text.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <numeric>
#include <vector>

#include <fmt/format.h>

#include "common/utf8.hpp"

namespace vantrel::cli {

namespace {

// Line `n` (from 1) of `text` without its line end; empty past the end.
std::string_view nth_line(std::string_view text, std::size_t n) {
  for (std::size_t i = 1; i < n; ++i) {
    auto nl = text.find('\n');
    if (nl == std::string_view::npos) return {};
    text.remove_prefix(nl + 1);
  }
  text = text.substr(0, text.find('\n'));
  if (text.ends_with('\r')) text.remove_suffix(1);
  return text;
}

bool continuation_byte(char c) { return utf8_continuation(static_cast<unsigned char>(c)); }

constexpr std::string_view kCut = "...";

// What is shown of `line`, and the caret's offset in it, for a caret before
// code point `caret` (from 0).
struct Excerpt {
  std::string text;
  std::size_t caret = 0;
};

// The byte offset of code point `n` (from 0); the size past the last.
std::size_t offset_of(std::string_view line, std::size_t n) {
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (!continuation_byte(line[i]) && n-- == 0) return i;
  }
  return line.size();
}

Excerpt excerpt(std::string_view line, std::size_t caret) {
  const auto count =
      static_cast<std::size_t>(std::ranges::count_if(line, [](char c) { return !continuation_byte(c); }));
  if (count <= kMaxExcerpt) return {std::string(line), caret};
  // A window of kMaxExcerpt code points with the caret in its middle,
  // moved back inside the line at either end.
  caret = std::min(caret, count);
  std::size_t first = caret > kMaxExcerpt / 2 ? caret - kMaxExcerpt / 2 : 0;
  first = std::min(first, count - kMaxExcerpt);
  const std::size_t last = first + kMaxExcerpt;  // one past, in code points
  const std::size_t begin = offset_of(line, first);
  const std::size_t end = offset_of(line, last);
  Excerpt out;
  if (first > 0) out.text = kCut;
  out.text += line.substr(begin, end - begin);
  if (last < count) out.text += kCut;
  out.caret = caret - first + (first > 0 ? kCut.size() : 0);
  return out;
}

// How `c`, outside strings and comments, moves between keys and values.
void follow_structure(char c, bool& in_key, std::string& open) {
  const char inner = open.empty() ? '\0' : open.back();
  switch (c) {
    case '\n':
      if (inner != '[') in_key = true;
      break;
    case '=': in_key = false; break;
    case '{':
      if (!in_key) {
        open += '{';
        in_key = true;
      }
      break;
    case '[':
      if (!in_key) open += '[';  // in a key: a table header
      break;
    case ']':
      if (!in_key && inner == '[') open.pop_back();
      break;
    case '}':
      if (inner == '{') {
        open.pop_back();
        in_key = false;
      }
      break;
    case ',':
      if (inner == '{') in_key = true;
      break;
    default: break;
  }
}

}  // namespace

std::string position_report(std::string_view text, TextPlace place, std::string_view reason) {
  if (place.line == 0) return std::string(reason);
  std::string number = std::to_string(place.line);
  std::string gutter(number.size() + 1, ' ');
  Excerpt shown = excerpt(nth_line(text, place.line), place.column > 0 ? place.column - 1 : 0);
  return fmt::format("TOML parse error at line {}, column {}\n{}|\n{} | {}\n{}| {}^\n{}", place.line, place.column,
                     gutter, number, shown.text, gutter, std::string(shown.caret, ' '), reason);
}

std::string quoted_text(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string quoted_excerpt(std::string_view s) {
  const std::size_t end = offset_of(s, kMaxExcerpt);
  std::string out = quoted_text(s.substr(0, end));
  if (end < s.size()) out += kCut;
  return out;
}

std::string text_excerpt(std::string_view s) {
  const std::size_t end = offset_of(s, kMaxExcerpt);
  std::string out(s.substr(0, end));
  if (end < s.size()) out += kCut;
  return out;
}

std::string float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Shortest round-trip digits, then written out positionally.
  char buf[64];
  auto end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific).ptr;
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  auto e = sci.find('e');
  int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int count = static_cast<int>(digits.size());
  if (exponent < 0) {
    out += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  } else if (exponent >= count - 1) {
    out += digits + std::string(static_cast<std::size_t>(exponent - (count - 1)), '0') + ".0";
  } else {
    out += digits.substr(0, exponent + 1) + "." + digits.substr(exponent + 1);
  }
  return out;
}

std::optional<TextPlace> excess_key_separator(std::string_view text, std::size_t limit) {
  enum class State { Plain, Comment, Basic, Literal, MultiBasic, MultiLiteral };
  State state = State::Plain;
  std::size_t dots = 0;
  TextPlace place{1, 1};
  // Where keys are read: at the start of a line outside any value, and after
  // '{' or ',' in an inline table; '=' starts a value. `open` holds the
  // arrays and inline tables opened by values. A line end inside an inline
  // table goes back to keys: the reader refuses it, and counting too much is
  // safe where counting too little is not.
  bool in_key = true;
  std::string open;
  auto quotes_at = [&](std::size_t i, char q) {
    std::size_t n = 0;
    while (i + n < text.size() && text[i + n] == q) ++n;
    return n;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    std::size_t skip = 0;  // further bytes this step consumes
    // A line end closes comments and single-line strings; a string that
    // the reader would reject anyway stops hiding dots at the latest here.
    if (c == '\n' && state != State::MultiBasic && state != State::MultiLiteral) state = State::Plain;
    switch (state) {
      case State::Plain:
        if (c == '#') {
          state = State::Comment;
        } else if (c == '"' || c == '\'') {
          bool multi = quotes_at(i, c) >= 3;
          if (c == '"') {
            state = multi ? State::MultiBasic : State::Basic;
          } else {
            state = multi ? State::MultiLiteral : State::Literal;
          }
          if (multi) skip = 2;
        } else if (c == '.') {
          if (in_key && ++dots > limit) return place;
        } else {
          follow_structure(c, in_key, open);
        }
        break;
      case State::Comment: break;
      case State::Basic:
        if (c == '\\' && i + 1 < text.size() && text[i + 1] != '\n')
          skip = 1;
        else if (c == '"')
          state = State::Plain;
        break;
      case State::Literal:
        if (c == '\'') state = State::Plain;
        break;
      case State::MultiBasic:
      case State::MultiLiteral: {
        char q = state == State::MultiBasic ? '"' : '\'';
        if (q == '"' && c == '\\') {
          skip = 1;
        } else if (c == q) {
          // Up to two quotes before the closing three belong to the string.
          std::size_t n = quotes_at(i, q);
          if (n >= 3) {
            state = State::Plain;
            skip = std::min<std::size_t>(n, 5) - 1;
          } else {
            skip = n - 1;
          }
        }
        break;
      }
    }
    for (std::size_t k = 0; k <= skip && i + k < text.size(); ++k) {
      char b = text[i + k];
      if (b == '\n') {
        ++place.line;
        place.column = 1;
      } else if (!continuation_byte(b)) {
        ++place.column;
      }
    }
    i += skip;
  }
  return std::nullopt;
}

std::optional<std::size_t> typo_distance(std::string_view key, std::string_view known) {
  auto lower = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
  if (std::ranges::equal(key, known, {}, lower, lower)) return 0;
  constexpr std::size_t kMaxEdits = 2;
  const std::size_t n = key.size(), m = known.size();
  // Also bounds the work: a key of any size costs at most a few known sizes.
  if ((n > m ? n - m : m - n) > kMaxEdits) return std::nullopt;
  // Optimal string alignment, row by row; `older` is the row before `prev`.
  std::vector<std::size_t> older(m + 1), prev(m + 1), row(m + 1);
  std::iota(prev.begin(), prev.end(), std::size_t{0});
  for (std::size_t i = 1; i <= n; ++i) {
    row[0] = i;
    for (std::size_t j = 1; j <= m; ++j) {
      const std::size_t replace = prev[j - 1] + (key[i - 1] == known[j - 1] ? 0 : 1);
      row[j] = std::min({prev[j] + 1, row[j - 1] + 1, replace});
      if (i > 1 && j > 1 && key[i - 1] == known[j - 2] && key[i - 2] == known[j - 1]) {
        row[j] = std::min(row[j], older[j - 2] + 1);
      }
    }
    std::swap(older, prev);
    std::swap(prev, row);
  }
  const std::size_t distance = prev[m];
  if (distance <= kMaxEdits && distance < std::min(n, m)) return distance;
  return std::nullopt;
}

std::optional<std::string_view> nearest_key(std::string_view key, std::span<const std::string_view> known) {
  std::optional<std::string_view> nearest;
  std::size_t best = 0;
  for (std::string_view k : known) {
    auto d = typo_distance(key, k);
    if (d && (!nearest || *d < best)) {
      nearest = k;
      best = *d;
    }
  }
  return nearest;
}

}  // namespace vantrel::cli
