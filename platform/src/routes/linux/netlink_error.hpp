// Failures of the netlink route client.
//
// Two text forms: message() names the failure briefly (it goes into
// "Failed to add server route: {}"), diagnostic() adds the kind and the code
// (it goes into the warnings and "Failed to add VPN default route: {}").
// The kernel's error reply keeps its negative errno so that callers can tell
// an existing route (-17) from a real failure.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "common/error.hpp"

namespace vantrel::platform {

class NetlinkError {
 public:
  enum class Kind {
    Reply,     // the kernel answered with an error code
    Io,        // the socket failed
    Protocol,  // a reply that does not parse
    Closed,    // the connection task is gone
  };

  // `code` is the kernel's negative errno, as carried in NLMSG_ERROR.
  static NetlinkError reply(int code) { return NetlinkError(Kind::Reply, code, {}); }
  // `err` is the positive errno of the failed socket call `op`.
  static NetlinkError io(std::string op, int err) { return NetlinkError(Kind::Io, err, std::move(op)); }
  static NetlinkError protocol(std::string what) { return NetlinkError(Kind::Protocol, 0, std::move(what)); }
  static NetlinkError closed() { return NetlinkError(Kind::Closed, 0, {}); }

  Kind kind() const { return kind_; }
  // The reply's negative errno; nullopt for other kinds.
  std::optional<int> code() const { return kind_ == Kind::Reply ? std::optional<int>(code_) : std::nullopt; }

  std::string message() const;
  std::string diagnostic() const;
  // As a context-chained error carrying message() and, for a reply or a
  // socket failure, the errno as its code.
  Error to_error() const;

  friend bool operator==(const NetlinkError&, const NetlinkError&) = default;

 private:
  NetlinkError(Kind k, int code, std::string detail) : kind_(k), code_(code), detail_(std::move(detail)) {}

  Kind kind_;
  int code_;
  std::string detail_;
};

template <class T = void>
using NlResult = std::expected<T, NetlinkError>;

// The already-exists test on a failed add: the kernel's error reply with the
// code -17 (EEXIST), and nothing else. Decided on the reply's code, never on
// a text: a socket call failing with errno 17 is a real failure.
bool is_already_exists(const NetlinkError& e);

}  // namespace vantrel::platform
