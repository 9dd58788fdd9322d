// What the session reports back to the front end, one event at a time.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "common/net.hpp"

namespace vantrel::client {

namespace status {
struct Connected {
  net::Endpoint endpoint;
  boost::asio::ip::address assigned_ip;
  friend bool operator==(const Connected&, const Connected&) = default;
};
struct Reconnecting {
  std::uint32_t attempt;
  std::string summary;
  friend bool operator==(const Reconnecting&, const Reconnecting&) = default;
};
struct FallbacksUpdated {
  std::vector<boost::asio::ip::address> addresses;
  friend bool operator==(const FallbacksUpdated&, const FallbacksUpdated&) = default;
};
struct Disconnected {
  friend bool operator==(const Disconnected&, const Disconnected&) = default;
};
struct Fatal {
  std::string error_text;
  friend bool operator==(const Fatal&, const Fatal&) = default;
};
}  // namespace status

// One event of the session, in the order the session sends them.
using SessionStatus = std::variant<status::Connected, status::Reconnecting, status::FallbacksUpdated,
                                   status::Disconnected, status::Fatal>;

}  // namespace vantrel::client
