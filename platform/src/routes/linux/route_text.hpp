// The route texts the server announces ("{address}/{prefix}") and how the
// manager reads them. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>

namespace vantrel::platform {

// The full-tunnel marker: exactly "0.0.0.0/0", byte for byte.
inline constexpr std::string_view kFullTunnelRoute = "0.0.0.0/0";

bool is_full_tunnel(const std::vector<std::string>& routes);

// A prefix text: an unsigned 8-bit decimal, 0 to 255, with at most one
// leading '+' and any leading zeros. Values above 32 are accepted here.
std::optional<std::uint8_t> parse_prefix_text(std::string_view text);

struct SplitRoute {
  boost::asio::ip::address_v4 address;  // as written, not masked
  std::uint8_t prefix_len;
  friend bool operator==(const SplitRoute&, const SplitRoute&) = default;
};

// Why a route text was rejected; `part` is what the warning names.
struct RouteTextRejection {
  enum class Reason { Format, Destination, Prefix };
  Reason reason;
  std::string part;
  friend bool operator==(const RouteTextRejection&, const RouteTextRejection&) = default;
};

// Splits at the first '/': no '/' rejects the whole text; the part before it
// must be a strict dotted quad, the part after it a prefix text (so a second
// '/' rejects the prefix part).
std::variant<SplitRoute, RouteTextRejection> parse_route_text(std::string_view text);

// The warning for a rejected text, e.g. "Invalid prefix length: 24/8".
std::string rejection_message(const RouteTextRejection& r);

}  // namespace vantrel::platform
