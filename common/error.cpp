#include "common/error.hpp"

#include "common/utf8.hpp"

namespace vantrel {
namespace {

// Appends text escaped, indenting every line after the first by `indent`
// blanks.
void append_indented(std::string& out, std::string_view text, std::string_view indent) {
  std::size_t start = 0;
  while (true) {
    std::size_t nl = text.find('\n', start);
    append_escaped(out, text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) return;
    out.push_back('\n');
    out.append(indent);
    start = nl + 1;
  }
}

}  // namespace

std::string Error::full() const {
  std::string out;
  for (std::size_t i = 0; i < chain_.size(); ++i) {
    if (i) out += ": ";
    out += chain_[i];
  }
  return out;
}

std::string Error::report() const {
  // A line break in the outermost message would pass for a line of the
  // report's own: it is escaped with the rest.
  std::string out = escape_controls(chain_.front());
  if (chain_.size() == 1) return out;
  out += "\n\nCaused by:";
  if (chain_.size() == 2) {
    out += "\n    ";
    append_indented(out, chain_[1], "    ");
    return out;
  }
  for (std::size_t i = 1; i < chain_.size(); ++i) {
    out += fmt::format("\n{:>5}: ", i - 1);
    append_indented(out, chain_[i], "       ");
  }
  return out;
}

}  // namespace vantrel
