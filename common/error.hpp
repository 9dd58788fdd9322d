// Context-chained error values.
//
// An Error is a message plus the chain of its causes, outermost first. Code
// adds context as a failure travels up ("Failed to read config file: x" over
// the OS error). Formatting an Error with "{}" shows only the outermost
// message; full() joins the whole chain with ": "; report() is the multi-line
// form printed when start-up fails.
//
// Beside the texts an Error keeps the code of its innermost error when it was
// built from one (an OS or library error code, or a code the project gives a
// failure that callers decide on). Context keeps it. Callers decide on
// code(), not on the texts.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/system/error_code.hpp>

namespace vantrel {

class Error {
 public:
  explicit Error(std::string message, std::error_code code = {}) : code_(code) { chain_.push_back(std::move(message)); }

  // An error whose only message is the OS/library error's own text.
  static Error from(const std::error_code& ec) { return Error(ec.message(), ec); }
  static Error from(const boost::system::error_code& ec) { return Error(ec.message(), std::error_code(ec)); }
  static Error from_errno(int err) { return from(std::error_code(err, std::generic_category())); }

  // Wraps this error as the cause of a new outermost message.
  [[nodiscard]] Error context(std::string outer) && {
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
  }
  [[nodiscard]] Error context(std::string outer) const& { return Error(*this).context(std::move(outer)); }

  const std::string& message() const { return chain_.front(); }
  // The innermost error's code; empty (value 0) when none was given.
  const std::error_code& code() const { return code_; }
  // Messages from the outermost inwards; chain()[0] == message().
  const std::vector<std::string>& chain() const { return chain_; }
  // Every message of the chain joined by ": ".
  std::string full() const;
  // "msg", then "\n\nCaused by:" and the causes, one cause indented by four
  // blanks, several numbered in five right-aligned columns. Safe for a
  // terminal: control characters in the texts are escaped as in log lines,
  // except the line breaks of a cause, whose further lines are indented.
  std::string report() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::vector<std::string> chain_;
  std::error_code code_;
};

template <class T>
using Result = std::expected<T, Error>;

// The success of a Result<void>.
inline Result<void> ok() { return {}; }

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }

}  // namespace vantrel

template <>
struct fmt::formatter<vantrel::Error> : fmt::formatter<std::string_view> {
  auto format(const vantrel::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
