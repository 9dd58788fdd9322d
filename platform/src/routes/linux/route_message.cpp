/*
 * Builds routing-netlink requests (link lookup, route dump, route add, unreachable add, route
 * delete) as byte buffers with libmnl, and reads attributes out of dumped routes. A RouteMessage
 * holds an rtmsg plus its attributes without the nlmsghdr. `build` assembles a whole message with
 * libmnl and keeps only its payload. `wrap` puts any such payload back under a fresh header, so a
 * dumped route can be deleted by sending its own bytes. Every attribute read goes through
 * `first_sized`, and the route readings and `describe_route` build on those reads.
 */
#include "platform/src/routes/linux/route_message.hpp"

#include <libmnl/libmnl.h>
#include <linux/if_link.h>
#include <sys/socket.h>

#include <cstring>

#include <fmt/format.h>

namespace vantrel::platform {
namespace {

// Starts a request in `buf`, which must be zeroed and large enough.
nlmsghdr* put_header(std::vector<std::uint8_t>& buf, std::uint16_t type, std::uint16_t flags) {
  // mnl_nlmsg_put_header zeroes the header and sets nlmsg_len to the header size, so the sequence
  // number stays 0.
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = type;
  nlh->nlmsg_flags = flags;
  return nlh;
}

std::vector<std::uint8_t> finish(std::vector<std::uint8_t> buf, const nlmsghdr* nlh) {
  // nlmsg_len has grown with each put, so this trims the spare tail, including the 8 extra bytes
  // callers allocate.
  buf.resize(nlh->nlmsg_len);
  return buf;
}

// A request of `type` whose payload is `payload` unchanged.
std::vector<std::uint8_t> wrap(std::uint16_t type, std::uint16_t flags, const std::vector<std::uint8_t>& payload) {
  // mnl_nlmsg_size adds the 16-byte header. The 8 extra bytes cover alignment padding, e.g. a
  // 12-byte rtmsg gives 28 + 8 = 36, finished back to 28.
  std::vector<std::uint8_t> buf(mnl_nlmsg_size(payload.size()) + 8, 0);
  nlmsghdr* nlh = put_header(buf, type, flags);
  // The extra header is zeroed and rounded up to 4 bytes, so an odd-sized payload goes out
  // zero-padded.
  void* body = mnl_nlmsg_put_extra_header(nlh, payload.size());
  std::memcpy(body, payload.data(), payload.size());
  return finish(std::move(buf), nlh);
}

std::vector<std::uint8_t> ipv4_bytes(const address_v4& a) {
  auto b = a.to_bytes();
  return {b.begin(), b.end()};
}

std::vector<std::uint8_t> ipv6_bytes(const address_v6& a) {
  auto b = a.to_bytes();
  return {b.begin(), b.end()};
}

std::vector<std::uint8_t> u32_bytes(std::uint32_t v) {
  std::vector<std::uint8_t> out(4);
  std::memcpy(out.data(), &v, 4);
  return out;
}

// The first attribute of `type` whose value is exactly `size` bytes.
const nlattr* first_sized(const std::vector<std::uint8_t>& payload, std::uint16_t type, std::size_t size) {
  // Attributes begin after the rtmsg rounded to 4 bytes; the 12-byte rtmsg needs no padding.
  const std::size_t off = NLMSG_ALIGN(sizeof(rtmsg));
  if (payload.size() <= off) return nullptr;
  const auto* attr = reinterpret_cast<const nlattr*>(payload.data() + off);
  int left = static_cast<int>(payload.size() - off);
  // mnl_attr_ok requires the remaining length to hold the attribute's header and declared length,
  // so a truncated attribute ends the scan instead of being read past the buffer.
  while (mnl_attr_ok(attr, left)) {
    // Because the length must match too, an attribute of the right type but another size, such as
    // a 16-byte gateway when 4 bytes are asked for, is skipped and the scan goes on.
    if (mnl_attr_get_type(attr) == type && mnl_attr_get_payload_len(attr) == size) return attr;
    const nlattr* next = mnl_attr_next(attr);
    // The step includes alignment, so `left` can go negative on the last attribute, which then
    // fails mnl_attr_ok.
    left -= static_cast<int>(reinterpret_cast<const std::uint8_t*>(next) - reinterpret_cast<const std::uint8_t*>(attr));
    attr = next;
  }
  return nullptr;
}

}  // namespace

std::optional<RouteMessage> RouteMessage::from_payload(std::vector<std::uint8_t> payload) {
  // This length check is what lets header() copy an rtmsg without further checks.
  if (payload.size() < sizeof(rtmsg)) return std::nullopt;
  return RouteMessage(std::move(payload));
}

RouteMessage RouteMessage::build(const rtmsg& header, const std::vector<RouteAttr>& attrs) {
  std::size_t size = NLMSG_ALIGN(sizeof(rtmsg));
  // Each attribute is its 4-byte nlattr plus value, rounded to 4 bytes, e.g. rtmsg plus two u32
  // attributes is 12 + 8 + 8 = 28.
  for (const auto& a : attrs) size += MNL_ALIGN(sizeof(nlattr) + a.value.size());
  // Built as a whole message with libmnl, then stripped of its nlmsghdr.
  std::vector<std::uint8_t> buf(mnl_nlmsg_size(size) + 8, 0);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  void* extra = mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg));
  std::memcpy(extra, &header, sizeof(rtmsg));
  // Each put grows nlmsg_len by the aligned attribute, so the payload length below covers every
  // attribute.
  for (const auto& a : attrs) mnl_attr_put(nlh, a.type, a.value.size(), a.value.data());
  const auto* body = static_cast<const std::uint8_t*>(mnl_nlmsg_get_payload(nlh));
  // The payload length is nlmsg_len minus the header, so the copy is exactly rtmsg plus
  // attributes.
  return RouteMessage(std::vector<std::uint8_t>(body, body + mnl_nlmsg_get_payload_len(nlh)));
}

rtmsg RouteMessage::header() const {
  rtmsg h{};
  // payload_ always holds at least an rtmsg, because from_payload rejects shorter input and build
  // writes one first.
  std::memcpy(&h, payload_.data(), sizeof(rtmsg));
  return h;
}

std::optional<address_v4> RouteMessage::first_ipv4(std::uint16_t type) const {
  const nlattr* a = first_sized(payload_, type, 4);
  if (a == nullptr) return std::nullopt;
  address_v4::bytes_type b;
  // The four bytes are copied as they are, in network order, which is what address_v4's bytes_type
  // holds.
  std::memcpy(b.data(), mnl_attr_get_payload(a), 4);
  return address_v4(b);
}

std::optional<std::uint32_t> RouteMessage::first_u32(std::uint16_t type) const {
  const nlattr* a = first_sized(payload_, type, 4);
  if (a == nullptr) return std::nullopt;
  // Read in native byte order, unlike first_ipv4.
  return mnl_attr_get_u32(a);
}

std::optional<address_v6> RouteMessage::first_ipv6(std::uint16_t type) const {
  const nlattr* a = first_sized(payload_, type, 16);
  if (a == nullptr) return std::nullopt;
  address_v6::bytes_type b;
  std::memcpy(b.data(), mnl_attr_get_payload(a), 16);
  return address_v6(b);
}

namespace {

// The header of every route the program adds: main table, its own protocol.
rtmsg own_route_header(std::uint8_t family, std::uint8_t prefix_len, std::uint8_t type) {
  // Zero-initialising leaves source length, TOS and flags at 0.
  rtmsg h{};
  h.rtm_family = family;
  h.rtm_dst_len = prefix_len;
  h.rtm_table = RT_TABLE_MAIN;
  h.rtm_protocol = VPN_ROUTE_PROTOCOL;
  h.rtm_scope = RT_SCOPE_UNIVERSE;
  h.rtm_type = type;
  return h;
}

}  // namespace

RouteMessage route_add_body(const RouteAdd& route) {
  const rtmsg h = own_route_header(AF_INET, route.prefix_len, RTN_UNICAST);
  // With no RTA_TABLE attribute, the table comes only from the header's RT_TABLE_MAIN.
  std::vector<RouteAttr> attrs{{RTA_DST, ipv4_bytes(route.destination)}, {RTA_GATEWAY, ipv4_bytes(route.gateway)}};
  if (route.oif) attrs.push_back({RTA_OIF, u32_bytes(*route.oif)});
  attrs.push_back({RTA_PRIORITY, u32_bytes(route.priority)});
  return RouteMessage::build(h, attrs);
}

RouteMessage unreachable_route_body(const UnreachableRoute& route) {
  const rtmsg h = own_route_header(AF_INET6, route.prefix_len, RTN_UNREACHABLE);
  return RouteMessage::build(h, {{RTA_DST, ipv6_bytes(route.destination)}, {RTA_PRIORITY, u32_bytes(route.priority)}});
}

std::vector<std::uint8_t> encode_link_get(std::string_view name) {
  // Sized for an ifinfomsg plus the name attribute with its NUL, e.g. "up0": 16 + align(4 + 4) =
  // 24 payload bytes, so 40 + 8 in all.
  std::vector<std::uint8_t> buf(mnl_nlmsg_size(sizeof(ifinfomsg) + MNL_ALIGN(sizeof(nlattr) + name.size() + 1)) + 8, 0);
  nlmsghdr* nlh = put_header(buf, RTM_GETLINK, kLinkGetFlags);
  mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg));  // all zero
  // A string_view need not be NUL-terminated, so it is copied into a std::string for
  // mnl_attr_put_strz.
  const std::string z(name);
  mnl_attr_put_strz(nlh, IFLA_IFNAME, z.c_str());
  return finish(std::move(buf), nlh);
}

std::vector<std::uint8_t> encode_route_dump(std::uint8_t family) {
  rtmsg h{};
  h.rtm_family = family;
  // Every field but the family stays zero in the dump request.
  std::vector<std::uint8_t> body(sizeof(rtmsg));
  std::memcpy(body.data(), &h, sizeof(rtmsg));
  return wrap(RTM_GETROUTE, kRouteDumpFlags, body);
}

std::vector<std::uint8_t> encode_route_add(const RouteAdd& route) {
  return wrap(RTM_NEWROUTE, kRouteAddFlags, route_add_body(route).payload());
}

std::vector<std::uint8_t> encode_unreachable_route_add(const UnreachableRoute& route) {
  return wrap(RTM_NEWROUTE, kRouteAddFlags, unreachable_route_body(route).payload());
}

std::vector<std::uint8_t> encode_route_delete(const RouteMessage& dumped) {
  // The dumped payload goes out unchanged, naming the route by exactly the fields the kernel
  // reported.
  return wrap(RTM_DELROUTE, kRouteDeleteFlags, dumped.payload());
}

std::optional<address_v4> direct_gateway(const RouteMessage& route) { return route.first_ipv4(RTA_GATEWAY); }

// Comparing the optional with a value is false when the route has no RTA_PRIORITY.
bool has_vpn_priority(const RouteMessage& route) { return route.first_u32(RTA_PRIORITY) == VPN_ROUTE_PRIORITY; }

std::uint32_t route_metric(const RouteMessage& route) { return route.first_u32(RTA_PRIORITY).value_or(0); }

std::uint32_t route_table(const RouteMessage& route) {
  // RTA_TABLE is preferred because the header's table field is only 8 bits wide.
  return route.first_u32(RTA_TABLE).value_or(route.header().rtm_table);
}

std::optional<TrackedRoute> route_key(const RouteMessage& route) {
  if (route.header().rtm_family == AF_INET6) {
    // Prefix 0 keys to :: whatever the attributes, so a default route without RTA_DST still gets a
    // key.
    if (route.dst_len() == 0) return TrackedRoute{address_v6::any(), 0};
    auto dst = route.first_ipv6(RTA_DST);
    // A non-default route without a 16-byte RTA_DST has no key.
    if (!dst) return std::nullopt;
    return TrackedRoute{*dst, route.dst_len()};
  }
  // Every family other than AF_INET6 is read as IPv4.
  if (route.dst_len() == 0) return TrackedRoute{address_v4::any(), 0};
  auto dst = route.first_ipv4(RTA_DST);
  if (!dst) return std::nullopt;
  return TrackedRoute{*dst, route.dst_len()};
}

bool has_vpn_protocol(const RouteMessage& route) { return route.header().rtm_protocol == VPN_ROUTE_PROTOCOL; }

bool is_client_route(const RouteMessage& route) {
  // Both conditions are needed: our protocol in another table, or the main table under another
  // protocol, is not ours.
  return has_vpn_protocol(route) && route_table(route) == RT_TABLE_MAIN;
}

std::string describe_route(const RouteMessage& route,
                           const std::function<std::optional<std::string>(std::uint32_t)>& device_name,
                           RouteDetail detail) {
  const rtmsg h = route.header();
  const bool v6 = h.rtm_family == AF_INET6;
  std::string text;
  switch (h.rtm_type) {
    // Unicast routes get no type word.
    case RTN_UNICAST: break;
    case RTN_UNREACHABLE: text = "unreachable "; break;
    case RTN_BLACKHOLE: text = "blackhole "; break;
    case RTN_PROHIBIT: text = "prohibit "; break;
    default: text = fmt::format("type {} ", h.rtm_type); break;
  }
  const auto key = route_key(route);
  text += key ? fmt::format("{}/{}", key->destination.to_string(), key->prefix_len)
              : fmt::format("{}/{}", v6 ? "::" : "0.0.0.0", h.rtm_dst_len);
  // The gateway is read at the family's address size, so a mismatched-size attribute is not shown.
  const auto gateway = v6 ? route.first_ipv6(RTA_GATEWAY).transform([](auto a) { return a.to_string(); })
                          : route.first_ipv4(RTA_GATEWAY).transform([](auto a) { return a.to_string(); });
  if (gateway) text += " via " + *gateway;
  if (auto oif = route.first_u32(RTA_OIF)) {
    // An index with no known name prints as e.g. "dev #7".
    text += " dev " + device_name(*oif).value_or(fmt::format("#{}", *oif));
  } else if (detail == RouteDetail::Full) {
    text += " no device";
  }
  const auto table = route_table(route);
  // Brief stops here, naming the table only when it is not main.
  if (detail == RouteDetail::Brief) {
    if (table != RT_TABLE_MAIN) text += fmt::format(" table {}", table);
    return text;
  }
  text += fmt::format(" metric {} table ", route_metric(route));
  text += table == RT_TABLE_MAIN ? std::string("main") : std::to_string(table);
  // The protocol is printed as its number.
  text += fmt::format(" proto {}", h.rtm_protocol);
  return text;
}

}  // namespace vantrel::platform
