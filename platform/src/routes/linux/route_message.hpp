// Routing-netlink messages: the request encoders, and the dumped route as the
// manager reads it. The flag sets and the fixed header fields of an add live
// here and nowhere else.
#pragma once

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include "platform/src/routes/linux/tracked_route.hpp"

namespace vantrel::platform {

using boost::asio::ip::address_v4;
using boost::asio::ip::address_v6;

inline constexpr std::uint16_t kLinkGetFlags = NLM_F_REQUEST;
inline constexpr std::uint16_t kRouteDumpFlags = NLM_F_REQUEST | NLM_F_DUMP;                            // 0x301
inline constexpr std::uint16_t kRouteAddFlags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_EXCL | NLM_F_CREATE;  // 0x605
inline constexpr std::uint16_t kRouteDeleteFlags = NLM_F_REQUEST | NLM_F_ACK;                           // 0x5

struct RouteAttr {
  std::uint16_t type;
  std::vector<std::uint8_t> value;
};

// One route: its rtmsg header and attribute list, byte for byte as the
// kernel sent it, so that a delete can send it back unchanged.
class RouteMessage {
 public:
  // `payload` is an rtmsg followed by attributes; nullopt when it is shorter
  // than an rtmsg.
  static std::optional<RouteMessage> from_payload(std::vector<std::uint8_t> payload);
  static RouteMessage build(const rtmsg& header, const std::vector<RouteAttr>& attrs);

  const std::vector<std::uint8_t>& payload() const { return payload_; }
  rtmsg header() const;
  std::uint8_t dst_len() const { return header().rtm_dst_len; }

  // The first attribute of `type` with a four-byte value, read as an IPv4
  // address (network order) or as a native-order u32.
  std::optional<address_v4> first_ipv4(std::uint16_t type) const;
  std::optional<std::uint32_t> first_u32(std::uint16_t type) const;
  // The first attribute of `type` with a sixteen-byte value, read as an IPv6
  // address.
  std::optional<address_v6> first_ipv6(std::uint16_t type) const;

  friend bool operator==(const RouteMessage&, const RouteMessage&) = default;

 private:
  explicit RouteMessage(std::vector<std::uint8_t> p) : payload_(std::move(p)) {}
  std::vector<std::uint8_t> payload_;
};

// A route the manager adds: main table, VPN_ROUTE_PROTOCOL, universe scope,
// unicast. `oif` is sent only for routes through the VPN gateway.
struct RouteAdd {
  address_v4 destination;
  std::uint8_t prefix_len = 0;
  address_v4 gateway;
  std::optional<std::uint32_t> oif{};
  std::uint32_t priority = VPN_ROUTE_PRIORITY;

  friend bool operator==(const RouteAdd&, const RouteAdd&) = default;
};

// The rtmsg and attributes of an add: RTA_DST, RTA_GATEWAY, RTA_OIF (when
// set), RTA_PRIORITY, in that order, and no RTA_TABLE.
RouteMessage route_add_body(const RouteAdd& route);

// An IPv6 `unreachable` route the manager adds: main table,
// VPN_ROUTE_PROTOCOL, universe scope, no device (the kernel puts it on
// loopback) and no gateway.
struct UnreachableRoute {
  address_v6 destination;
  std::uint8_t prefix_len = 0;
  std::uint32_t priority = VPN_ROUTE_PRIORITY;

  friend bool operator==(const UnreachableRoute&, const UnreachableRoute&) = default;
};

// The rtmsg (AF_INET6, RTN_UNREACHABLE) and attributes of such an add:
// RTA_DST, RTA_PRIORITY, in that order.
RouteMessage unreachable_route_body(const UnreachableRoute& route);

// Whole requests with sequence number 0; the connection stamps its own.
std::vector<std::uint8_t> encode_link_get(std::string_view name);
// A dump of every table's routes of `family` (AF_INET or AF_INET6).
std::vector<std::uint8_t> encode_route_dump(std::uint8_t family = AF_INET);
std::vector<std::uint8_t> encode_route_add(const RouteAdd& route);
std::vector<std::uint8_t> encode_unreachable_route_add(const UnreachableRoute& route);
std::vector<std::uint8_t> encode_route_delete(const RouteMessage& dumped);

// --- Readings of a dumped route ---

// The first RTA_GATEWAY holding an IPv4 address; device-only and multipath
// routes have none.
std::optional<address_v4> direct_gateway(const RouteMessage& route);
// Whether the route carries RTA_PRIORITY VPN_ROUTE_PRIORITY.
bool has_vpn_priority(const RouteMessage& route);
// Its metric: RTA_PRIORITY, 0 (the kernel's default) without one.
std::uint32_t route_metric(const RouteMessage& route);
// Its table: RTA_TABLE, else the header's table.
std::uint32_t route_table(const RouteMessage& route);
// (destination, prefix length): for IPv4 0.0.0.0 for prefix 0 whatever the
// attributes, else the first IPv4 RTA_DST; for IPv6 likewise :: or the first
// IPv6 RTA_DST; nullopt without one.
std::optional<TrackedRoute> route_key(const RouteMessage& route);
// Whether the route carries VPN_ROUTE_PROTOCOL.
bool has_vpn_protocol(const RouteMessage& route);
// Whether a dumped route is one this program adds: VPN_ROUTE_PROTOCOL in the
// main table, where every route of ours goes. Every decision that a route
// is ours starts here (the manager adds its tracked entries and priority):
// a user's route at our metric, in any table or of any other protocol, and
// a route of our protocol in another table, are never touched.
bool is_client_route(const RouteMessage& route);

// How much describe_route says.
enum class RouteDetail {
  // As `ip route` names it: "198.51.100.7/32 via 192.0.2.1 dev up0".
  Brief,
  // Every field that tells routes apart, for the DEBUG lines: the device or
  // "no device", then metric, table and protocol, e.g.
  // "198.51.100.7/32 via 192.0.2.1 no device metric 50 table main proto 86".
  Full,
};
// The route for the log: its type unless unicast, destination/prefix, "via"
// its gateway, "dev" its device (the name `device_name` gives, else
// "#index"); Brief adds "table" unless main, Full the fields above, e.g.
// "unreachable ::/1 dev lo" (Brief).
std::string describe_route(const RouteMessage& route,
                           const std::function<std::optional<std::string>(std::uint32_t)>& device_name,
                           RouteDetail detail = RouteDetail::Brief);

}  // namespace vantrel::platform
