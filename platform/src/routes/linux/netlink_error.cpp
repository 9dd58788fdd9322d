/*
 * Renders netlink failures as short or diagnostic text and converts them to the program's error
 * type, taking the errno text from strerror whatever sign the code has.
 */
#include "platform/src/routes/linux/netlink_error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace vantrel::platform {
namespace {
// Reply codes are negative and socket errnos positive; both are made positive for strerror, so -17
// and 17 give the same text.
std::string os_text(int err) { return std::strerror(err < 0 ? -err : err); }
}  // namespace

std::string NetlinkError::message() const {
  switch (kind_) {
    case Kind::Reply:
      // The kernel's code is negated for display, so -3 shows as "os error 3", as the socket form
      // does.
      return fmt::format("Kernel refused the netlink request: {} (os error {})", os_text(code_), -code_);
    case Kind::Io: return fmt::format("Netlink {} failed: {} (os error {})", detail_, os_text(code_), code_);
    case Kind::Protocol: return fmt::format("Malformed netlink reply: {}", detail_);
    case Kind::Closed: break;
  }
  return "Netlink connection closed";
}

std::string NetlinkError::diagnostic() const {
  switch (kind_) {
    case Kind::Reply: return fmt::format("NetlinkError::Reply {{ code: {}, message: \"{}\" }}", code_, os_text(code_));
    case Kind::Io:
      return fmt::format("NetlinkError::Io {{ op: \"{}\", errno: {}, message: \"{}\" }}", detail_, code_,
                         os_text(code_));
    case Kind::Protocol: return fmt::format("NetlinkError::Protocol {{ message: \"{}\" }}", detail_);
    case Kind::Closed: break;
  }
  return "NetlinkError::Closed";
}

Error NetlinkError::to_error() const {
  switch (kind_) {
    case Kind::Reply:
    // The error_code takes the positive errno, so a reply of -17 and a socket errno 17 look the
    // same after conversion.
    case Kind::Io: return Error(message(), std::error_code(code_ < 0 ? -code_ : code_, std::generic_category()));
    case Kind::Protocol:
    case Kind::Closed: break;
  }
  return Error(message());
}

bool is_already_exists(const NetlinkError& e) { return e.code() == -EEXIST; }

}  // namespace vantrel::platform
