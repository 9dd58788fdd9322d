// Context-chained error values.
//
// An Error is a message plus the chain of its causes, outermost first. Code
// adds context as a failure travels up ("Failed to read config file: x" over
// the OS error). Formatting an Error with "{}" shows only the outermost
// message; full() joins the whole chain with ": "; report() is the multi-line
// form printed when start-up fails.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/system/error_code.hpp>
#include <fmt/format.h>

namespace vantrel {

class Error {
 public:
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  // An error whose only message is the OS/library error's own text.
  static Error from(const std::error_code& ec) { return Error(ec.message()); }
  static Error from(const boost::system::error_code& ec) { return Error(ec.message()); }
  static Error from_errno(int err) { return from(std::error_code(err, std::generic_category())); }

  // Wraps this error as the cause of a new outermost message.
  [[nodiscard]] Error context(std::string outer) && {
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
  }
  [[nodiscard]] Error context(std::string outer) const& { return Error(*this).context(std::move(outer)); }

  const std::string& message() const { return chain_.front(); }
  // Messages from the outermost inwards; chain()[0] == message().
  const std::vector<std::string>& chain() const { return chain_; }
  // Every message of the chain joined by ": ".
  std::string full() const;
  // "msg", then "\n\nCaused by:" and the causes, one cause indented by four
  // blanks, several numbered in five right-aligned columns.
  std::string report() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::vector<std::string> chain_;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }

}  // namespace vantrel

template <>
struct fmt::formatter<vantrel::Error> : fmt::formatter<std::string_view> {
  auto format(const vantrel::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
