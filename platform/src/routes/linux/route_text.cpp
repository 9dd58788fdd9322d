/*
 * Parses the route texts that set-up receives. An exact full-tunnel entry switches modes. Any
 * other entry must be an IPv4 address, a slash and a decimal prefix; otherwise it becomes a
 * rejection whose part names the piece that failed, and rejection_message turns that rejection
 * into a log line.
 */
#include "platform/src/routes/linux/route_text.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/net.hpp"

namespace vantrel::platform {

bool is_full_tunnel(const std::vector<std::string>& routes) {
  return std::ranges::any_of(routes, [](const std::string& r) { return r == kFullTunnelRoute; });
}

// Accepts one leading '+' and then decimal digits only, stopping as soon as the value passes 255,
// so the unsigned sum cannot overflow. Example: "+24" gives 24, "033" gives 33, and "256", "" or
// "+" give nothing.
std::optional<std::uint8_t> parse_prefix_text(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 255) return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

std::variant<SplitRoute, RouteTextRejection> parse_route_text(std::string_view text) {
  using Reason = RouteTextRejection::Reason;
  // Only the first slash splits the text, so a second slash lands in the prefix part and fails its
  // digit check there.
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return RouteTextRejection{Reason::Format, std::string(text)};
  const auto address_part = text.substr(0, slash);
  const auto prefix_part = text.substr(slash + 1);
  auto address = net::parse_ipv4(address_part);
  if (!address) return RouteTextRejection{Reason::Destination, std::string(address_part)};
  auto prefix = parse_prefix_text(prefix_part);
  if (!prefix) return RouteTextRejection{Reason::Prefix, std::string(prefix_part)};
  return SplitRoute{*address, *prefix};
}

std::string rejection_message(const RouteTextRejection& r) {
  switch (r.reason) {
    case RouteTextRejection::Reason::Format: return fmt::format("Invalid route format: {}", r.part);
    case RouteTextRejection::Reason::Destination: return fmt::format("Invalid route destination: {}", r.part);
    case RouteTextRejection::Reason::Prefix: break;
  }
  // Prefix is answered after the switch, so a path that leaves the switch still returns a message.
  return fmt::format("Invalid prefix length: {}", r.part);
}

}  // namespace vantrel::platform
