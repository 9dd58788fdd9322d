// The bytes the route client sends and how it reads what comes back.
#include <libmnl/libmnl.h>
#include <linux/if_link.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "platform/src/routes/linux/netlink_error.hpp"
#include "platform/src/routes/linux/netlink_reply.hpp"
#include "platform/src/routes/linux/route_message.hpp"

namespace vantrel::platform {
namespace {

using boost::asio::ip::make_address_v4;
using boost::asio::ip::make_address_v6;
using Bytes = std::vector<std::uint8_t>;

// A built message split at its netlink header: the header copied out, and every byte after
// NLMSG_HDRLEN as the payload.
struct Decoded {
  nlmsghdr head{};
  Bytes payload;
};

// Checks that the encoder produced exactly one whole message. Because nlmsg_len must equal the
// buffer size, trailing bytes or a second message fail the test.
Decoded decode(const Bytes& msg) {
  Decoded d;
  EXPECT_GE(msg.size(), sizeof(nlmsghdr));
  // The header is copied with memcpy because the byte vector gives no alignment guarantee for
  // nlmsghdr.
  std::memcpy(&d.head, msg.data(), sizeof(nlmsghdr));
  EXPECT_EQ(d.head.nlmsg_len, msg.size());
  // The payload starts at the aligned header length, which is where the encoder's rtmsg or
  // ifinfomsg begins.
  d.payload.assign(msg.begin() + NLMSG_HDRLEN, msg.end());
  return d;
}

// Four bytes of v in host byte order, the form netlink uses for integer attributes such as
// RTA_PRIORITY and RTA_OIF.
Bytes u32(std::uint32_t v) {
  Bytes b(4);
  std::memcpy(b.data(), &v, 4);
  return b;
}

// The address in network byte order as Asio's to_bytes gives it, 4 bytes here, as RTA_DST and
// RTA_GATEWAY carry it.
Bytes v4(const char* text) {
  auto b = make_address_v4(text).to_bytes();
  return {b.begin(), b.end()};
}

// The same for IPv6: 16 bytes in network byte order.
Bytes v6(const char* text) {
  auto b = make_address_v6(text).to_bytes();
  return {b.begin(), b.end()};
}

// The attributes after a fixed header of `fixed` bytes, in order.
std::vector<std::pair<std::uint16_t, Bytes>> attributes(const Bytes& payload, std::size_t fixed) {
  std::vector<std::pair<std::uint16_t, Bytes>> out;
  // Attributes start at the fixed header rounded up to four bytes. A 12-byte rtmsg and a 16-byte
  // ifinfomsg need no padding.
  const auto* attr = reinterpret_cast<const nlattr*>(payload.data() + NLMSG_ALIGN(fixed));
  // Signed, because mnl_attr_ok takes the remaining length as an int.
  int left = static_cast<int>(payload.size() - NLMSG_ALIGN(fixed));
  // The walk stops at the first attribute whose header or declared length does not fit in what is
  // left.
  while (mnl_attr_ok(attr, left)) {
    const auto* p = static_cast<const std::uint8_t*>(mnl_attr_get_payload(attr));
    out.emplace_back(mnl_attr_get_type(attr), Bytes(p, p + mnl_attr_get_payload_len(attr)));
    // Each step uses the attribute's length rounded up to four, as mnl_attr_next does. For
    // example, IFLA_IFNAME with "tun3" and its NUL is 4+5=9 bytes and takes 12.
    left -= MNL_ALIGN(attr->nla_len);
    attr = mnl_attr_next(attr);
  }
  // A non-zero remainder means the last attribute was cut short or its padding was missing; the
  // loop stops there without reporting it.
  EXPECT_EQ(left, 0) << "trailing bytes after the attributes";
  return out;
}

// Each encoded add must carry RTM_NEWROUTE, the same flag word, a fixed rtmsg and exactly the
// expected attributes in the expected order.
TEST(RouteAddEncoding, HeaderFieldsAndAttributeOrder) {
  struct Case {
    const char* name;
    RouteAdd add;
    std::vector<std::pair<std::uint16_t, Bytes>> attrs;
  };
  // Attributes follow the fixed order DST, GATEWAY, OIF, PRIORITY. A route given no oif gets no
  // RTA_OIF, while an oif of 0 is still sent as RTA_OIF 0. A prefix length of 40 passes into
  // rtm_dst_len as given, and the destination is not masked to it.
  const Case cases[] = {
      {"server host route",
       {.destination = make_address_v4("198.51.100.7"),
        .prefix_len = 32,
        .gateway = make_address_v4("192.0.2.1"),
        .priority = 50},
       {{RTA_DST, v4("198.51.100.7")}, {RTA_GATEWAY, v4("192.0.2.1")}, {RTA_PRIORITY, u32(50)}}},
      {"default route through the tunnel",
       {.destination = make_address_v4("0.0.0.0"), .gateway = make_address_v4("10.8.0.1"), .oif = 7u, .priority = 50},
       {{RTA_DST, v4("0.0.0.0")}, {RTA_GATEWAY, v4("10.8.0.1")}, {RTA_OIF, u32(7)}, {RTA_PRIORITY, u32(50)}}},
      {"resumed with no interface index",
       {.destination = make_address_v4("0.0.0.0"), .gateway = make_address_v4("10.8.0.1"), .oif = 0u, .priority = 50},
       {{RTA_DST, v4("0.0.0.0")}, {RTA_GATEWAY, v4("10.8.0.1")}, {RTA_OIF, u32(0)}, {RTA_PRIORITY, u32(50)}}},
      {"unmasked split route with a prefix above 32",
       {.destination = make_address_v4("10.1.2.3"),
        .prefix_len = 40,
        .gateway = make_address_v4("10.8.0.1"),
        .oif = 7u,
        .priority = 50},
       {{RTA_DST, v4("10.1.2.3")}, {RTA_GATEWAY, v4("10.8.0.1")}, {RTA_OIF, u32(7)}, {RTA_PRIORITY, u32(50)}}},
  };
  for (const auto& c : cases) {
    // Names the failing case in gtest's output, since all cases share the same assertions.
    SCOPED_TRACE(c.name);
    auto d = decode(encode_route_add(c.add));
    EXPECT_EQ(d.head.nlmsg_type, RTM_NEWROUTE);
    // The flag word is compared as a raw number, so adding or dropping any flag in the encoder
    // fails here.
    EXPECT_EQ(d.head.nlmsg_flags, 0x605);
    ASSERT_GE(d.payload.size(), sizeof(rtmsg));
    rtmsg h{};
    std::memcpy(&h, d.payload.data(), sizeof h);
    EXPECT_EQ(h.rtm_family, AF_INET);
    // Copied from the request as given, including the 40 of the split-route case.
    EXPECT_EQ(h.rtm_dst_len, c.add.prefix_len);
    EXPECT_EQ(h.rtm_src_len, 0);
    EXPECT_EQ(h.rtm_tos, 0);
    EXPECT_EQ(h.rtm_table, 254);
    EXPECT_EQ(h.rtm_protocol, 86) << "the program's own protocol, on every add";
    EXPECT_EQ(h.rtm_scope, 0);
    EXPECT_EQ(h.rtm_type, 1);
    EXPECT_EQ(h.rtm_flags, 0u);
    // Vector equality: order, duplicates and any extra attribute all count.
    EXPECT_EQ(attributes(d.payload, sizeof(rtmsg)), c.attrs);
  }
}

TEST(RouteAddEncoding, Ipv6UnreachableRoutes) {
  // Both halves of kIpv6Block encode the same way. Each is an IPv6 unreachable route of prefix 1
  // in the main table with the program's protocol, and carries only RTA_DST and an RTA_PRIORITY of
  // 50.
  for (const TrackedRoute& half : kIpv6Block) {
    SCOPED_TRACE(half.destination.to_string());
    auto d =
        decode(encode_unreachable_route_add({.destination = half.destination.to_v6(), .prefix_len = half.prefix_len}));
    EXPECT_EQ(d.head.nlmsg_type, RTM_NEWROUTE);
    EXPECT_EQ(d.head.nlmsg_flags, 0x605);
    ASSERT_GE(d.payload.size(), sizeof(rtmsg));
    rtmsg h{};
    std::memcpy(&h, d.payload.data(), sizeof h);
    EXPECT_EQ(h.rtm_family, AF_INET6);
    EXPECT_EQ(h.rtm_dst_len, 1);
    EXPECT_EQ(h.rtm_src_len, 0);
    EXPECT_EQ(h.rtm_tos, 0);
    EXPECT_EQ(h.rtm_table, RT_TABLE_MAIN);
    EXPECT_EQ(h.rtm_protocol, 86);
    EXPECT_EQ(h.rtm_scope, RT_SCOPE_UNIVERSE);
    EXPECT_EQ(h.rtm_type, RTN_UNREACHABLE);
    EXPECT_EQ(h.rtm_flags, 0u);
    // No device and no gateway: the kernel puts it on loopback.
    EXPECT_EQ(attributes(d.payload, sizeof(rtmsg)),
              (std::vector<std::pair<std::uint16_t, Bytes>>{{RTA_DST, v6(half.destination.to_string().c_str())},
                                                            {RTA_PRIORITY, u32(50)}}));
  }
  // The two /1 prefixes, ::/1 and 8000::/1, together cover every IPv6 address.
  EXPECT_EQ(kIpv6Block[0].destination, make_address_v6("::"));
  EXPECT_EQ(kIpv6Block[1].destination, make_address_v6("8000::"));
}

// A delete must send the dumped rtmsg and attributes back byte for byte. Fields such as table 100,
// RTPROT_BOOT and RTNH_F_LINKDOWN, and the dumped attribute order, reach the kernel untouched;
// only the netlink header's type and flags are new.
TEST(RouteDeleteEncoding, SendsTheDumpedRouteUnchanged) {
  rtmsg h{};
  h.rtm_family = AF_INET;
  h.rtm_dst_len = 0;
  h.rtm_table = 100;
  h.rtm_protocol = RTPROT_BOOT;
  h.rtm_type = RTN_UNICAST;
  h.rtm_flags = RTNH_F_LINKDOWN;
  const auto dumped = RouteMessage::build(
      h, {{RTA_TABLE, u32(100)}, {RTA_PRIORITY, u32(50)}, {RTA_GATEWAY, v4("10.8.0.1")}, {RTA_OIF, u32(3)}});
  auto d = decode(encode_route_delete(dumped));
  EXPECT_EQ(d.head.nlmsg_type, RTM_DELROUTE);
  EXPECT_EQ(d.head.nlmsg_flags, 0x5);
  EXPECT_EQ(d.payload, dumped.payload());
}

// A route dump request is a bare rtmsg naming only the family: IPv4 by default, AF_INET6 when
// asked. A link get by name is a zeroed ifinfomsg with one IFLA_IFNAME attribute and only
// NLM_F_REQUEST set.
TEST(RequestEncoding, DumpAndLinkGet) {
  auto dump = decode(encode_route_dump());
  EXPECT_EQ(dump.head.nlmsg_type, RTM_GETROUTE);
  EXPECT_EQ(dump.head.nlmsg_flags, 0x301);
  Bytes want(sizeof(rtmsg), 0);
  want[0] = AF_INET;
  EXPECT_EQ(dump.payload, want) << "family AF_INET, everything else zero, no attributes";
  auto dump6 = decode(encode_route_dump(AF_INET6));
  EXPECT_EQ(dump6.head.nlmsg_flags, 0x301);
  want[0] = AF_INET6;
  EXPECT_EQ(dump6.payload, want) << "family AF_INET6, everything else zero, no attributes";

  auto link = decode(encode_link_get("tun3"));
  EXPECT_EQ(link.head.nlmsg_type, RTM_GETLINK);
  EXPECT_EQ(link.head.nlmsg_flags, NLM_F_REQUEST);
  ASSERT_GE(link.payload.size(), sizeof(ifinfomsg));
  EXPECT_EQ(Bytes(link.payload.begin(), link.payload.begin() + sizeof(ifinfomsg)), Bytes(sizeof(ifinfomsg), 0));
  EXPECT_EQ(attributes(link.payload, sizeof(ifinfomsg)),
            (std::vector<std::pair<std::uint16_t, Bytes>>{{IFLA_IFNAME, Bytes{'t', 'u', 'n', '3', 0}}}));
}

// --- Reading replies ---

struct Msg {
  // One message to frame: the nlmsghdr fields to set, with the body placed after the header.
  std::uint16_t type;
  std::uint16_t flags;
  std::uint32_t seq;
  std::uint32_t pid;
  Bytes payload;
};

// Packs the messages back to back into one datagram, each padded to four bytes.
Bytes datagram(const std::vector<Msg>& msgs) {
  Bytes out;
  for (const auto& m : msgs) {
    // mnl_nlmsg_size counts the payload unpadded, while mnl_nlmsg_put_extra_header zeroes the
    // payload rounded up to four bytes and adds that to nlmsg_len; the spare 8 bytes hold the
    // padding. A one-byte payload gets a 25-byte buffer and an nlmsg_len of 20.
    Bytes buf(mnl_nlmsg_size(m.payload.size()) + 8, 0);
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
    nlh->nlmsg_type = m.type;
    nlh->nlmsg_flags = m.flags;
    nlh->nlmsg_seq = m.seq;
    nlh->nlmsg_pid = m.pid;
    void* body = mnl_nlmsg_put_extra_header(nlh, m.payload.size());
    // An empty payload is skipped, because data() of an empty vector may be null and memcpy is
    // undefined for a null pointer even with a zero length.
    if (!m.payload.empty()) std::memcpy(body, m.payload.data(), m.payload.size());
    // Only nlmsg_len bytes are kept, so the next message starts on its aligned boundary.
    out.insert(out.end(), buf.begin(), buf.begin() + nlh->nlmsg_len);
  }
  return out;
}

// An nlmsgerr body with the code in its leading error field and the echoed request header left
// zero.
Bytes error_payload(int code) {
  Bytes p(sizeof(nlmsgerr), 0);
  std::memcpy(p.data(), &code, sizeof code);
  return p;
}

// A compact view of a reply list: "msg:<type>:<first payload byte>", "end",
// "reply:<code>", "protocol".
std::vector<std::string> describe(const std::vector<NlReply>& replies) {
  std::vector<std::string> out;
  for (const auto& r : replies) {
    if (!r) {
      // Errors that carry a reply code print it. Others, such as an error message too short to
      // hold a code, print protocol.
      out.push_back(r.error().code() ? "reply:" + std::to_string(*r.error().code()) : "protocol");
    } else if (!*r) {
      out.push_back("end");
    } else {
      // at(0) throws on an empty payload, so a message with no body must never reach the output,
      // as the NOOP in the acknowledged case shows.
      out.push_back("msg:" + std::to_string((*r)->type) + ":" + std::to_string((*r)->payload.at(0)));
    }
  }
  return out;
}

TEST(CollectReplies, EndsAndSkipsAsTheRequestExpects) {
  // Replies belong to the request only when both the sequence number and the port match these
  // values.
  constexpr std::uint32_t seq = 40, pid = 77;
  // One-byte payloads tell the messages apart in the described output.
  const Bytes a{1}, b{2};
  struct Case {
    const char* name;
    bool wants_ack;
    std::vector<Msg> msgs;
    bool ended;
    std::vector<std::string> want;
  };
  // A message with seq 39 or port 78 is skipped even when it is a DONE or an ACK: it neither ends
  // the reply nor appears. A DONE carrying a negative int ends the dump with that code (-4).
  // Without wants_ack, the first message lacking NLM_F_MULTI ends the reply and the rest of the
  // datagram is dropped, so the second link message never shows. With wants_ack, a NOOP is passed
  // over and an NLMSG_ERROR with code 0 is the end, even with NLM_F_CAPPED set.
  const std::vector<Case> cases = {
      {"dump parts then done",
       false,
       {{RTM_NEWROUTE, NLM_F_MULTI, seq, pid, a},
        {RTM_NEWROUTE, NLM_F_MULTI, seq, pid, b},
        {NLMSG_DONE, NLM_F_MULTI, seq, pid, u32(0)}},
       true,
       {"msg:24:1", "msg:24:2", "end"}},
      {"dump continues in the next datagram", false, {{RTM_NEWROUTE, NLM_F_MULTI, seq, pid, a}}, false, {"msg:24:1"}},
      {"stale replies of an earlier request are skipped",
       false,
       {{RTM_NEWROUTE, NLM_F_MULTI, seq - 1, pid, b},
        {NLMSG_DONE, NLM_F_MULTI, seq - 1, pid, u32(0)},
        {RTM_NEWROUTE, NLM_F_MULTI, seq, pid, a},
        {NLMSG_DONE, NLM_F_MULTI, seq, pid, u32(0)}},
       true,
       {"msg:24:1", "end"}},
      {"another port's messages are skipped",
       false,
       {{NLMSG_DONE, NLM_F_MULTI, seq, pid + 1, u32(0)}, {RTM_NEWROUTE, NLM_F_MULTI, seq, pid, a}},
       false,
       {"msg:24:1"}},
      {"dump failing in its done message",
       false,
       {{RTM_NEWROUTE, NLM_F_MULTI, seq, pid, a},
        {NLMSG_DONE, NLM_F_MULTI, seq, pid, u32(static_cast<std::uint32_t>(-EINTR))}},
       true,
       {"msg:24:1", "reply:-4"}},
      {"single answer to a plain get",
       false,
       {{RTM_NEWLINK, 0, seq, pid, a}, {RTM_NEWLINK, 0, seq, pid, b}},
       true,
       {"msg:16:1", "end"}},
      {"error reply to a get", false, {{NLMSG_ERROR, 0, seq, pid, error_payload(-ENODEV)}}, true, {"reply:-19"}},
      {"acknowledged",
       true,
       {{NLMSG_NOOP, 0, seq, pid, {}}, {NLMSG_ERROR, NLM_F_CAPPED, seq, pid, error_payload(0)}},
       true,
       {"end"}},
      {"refused", true, {{NLMSG_ERROR, 0, seq, pid, error_payload(-EEXIST)}}, true, {"reply:-17"}},
      {"error message too short for its code", true, {{NLMSG_ERROR, 0, seq, pid, {}}}, true, {"protocol"}},
      {"stale acknowledgement is not ours", true, {{NLMSG_ERROR, 0, seq - 1, pid, error_payload(0)}}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<NlReply> out;
    const Bytes dg = datagram(c.msgs);
    // The return value and the collected replies are checked separately, because a reply can be
    // collected correctly and still end too early or too late.
    EXPECT_EQ(collect_replies(dg, PendingRequest{seq, pid, c.wants_ack}, out), c.ended);
    EXPECT_EQ(describe(out), c.want);
  }
}

// --- The error type and the already-exists test ---

TEST(NetlinkErrorText, OnlyTheExistsReplyPassesTheAlreadyExistsTest) {
  // EEXIST is the one code that must pass. Its diagnostic carries both the system's text and the
  // raw code.
  const auto exists = NetlinkError::reply(-EEXIST);
  EXPECT_TRUE(is_already_exists(exists));
  EXPECT_NE(exists.diagnostic().find("File exists"), std::string::npos);
  EXPECT_NE(exists.diagnostic().find("-17"), std::string::npos) << "the code is part of the diagnostic";
  EXPECT_NE(exists.message().find("File exists"), std::string::npos);

  // Every other negative code down to -4095 must fail. ASSERT stops the sweep at the first code
  // that does not.
  for (int code = -1; code >= -4095; --code) {
    if (code == -EEXIST) continue;
    ASSERT_FALSE(is_already_exists(NetlinkError::reply(code)))
        << code << ": " << NetlinkError::reply(code).diagnostic();
  }
  // Neither the text nor a matching number outside a reply may count: -170 contains the characters
  // -17, io errors carry EEXIST as an errno, and the protocol texts quote the very words.
  const NetlinkError others[] = {
      NetlinkError::reply(-170),  // "code -170" must not read as -17
      NetlinkError::io("receive", ENOBUFS),
      NetlinkError::io("send", EAGAIN),
      // Texts that carry the words are no reply code -17.
      NetlinkError::io("send", EEXIST),
      NetlinkError::io("receive", -EEXIST),
      NetlinkError::protocol("File exists"),
      NetlinkError::protocol("NetlinkError::Reply { code: -17 } EEXIST"),
      NetlinkError::closed(),
  };
  for (const auto& e : others) EXPECT_FALSE(is_already_exists(e)) << e.diagnostic();
}

// Callers above the route client decide on the errno, never on the text.
TEST(NetlinkErrorText, AsAnErrorItKeepsItsMessageAndTheErrno) {
  // Converting to the common Error keeps the message as the only chain entry. A reply code becomes
  // the error_code of its positive errno, an io error keeps its errno, and protocol and closed
  // errors get an empty code.
  const struct {
    NetlinkError error;
    std::error_code code;
  } cases[] = {
      {NetlinkError::reply(-EEXIST), std::make_error_code(std::errc::file_exists)},
      {NetlinkError::io("receive", ENOBUFS), std::make_error_code(std::errc::no_buffer_space)},
      {NetlinkError::protocol("truncated route message"), {}},
      {NetlinkError::closed(), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.diagnostic());
    const Error e = c.error.to_error();
    EXPECT_EQ(e.chain(), std::vector<std::string>{c.error.message()});
    EXPECT_EQ(e.code(), c.code);
  }
}

// --- Readings of dumped routes ---

rtmsg route_header(std::uint8_t dst_len, std::uint8_t family = AF_INET) {
  // A main-table unicast header of the given family and prefix length. Protocol, scope and flags
  // stay zero, which the full descriptions show as proto 0.
  rtmsg h{};
  h.rtm_family = family;
  h.rtm_dst_len = dst_len;
  h.rtm_table = RT_TABLE_MAIN;
  h.rtm_type = RTN_UNICAST;
  return h;
}

TEST(DumpedRoute, KeyGatewayAndPriority) {
  // A 16-byte gateway, which the IPv4 gateway reading passes over.
  const Bytes v6_gateway(16, 0xfd);
  struct Case {
    const char* name;
    RouteMessage route;
    std::optional<TrackedRoute> key;
    std::optional<address_v4> gateway;
    bool vpn_priority;
  };
  // The key that every IPv4 route with prefix 0 gets.
  const TrackedRoute any0{make_address_v4("0.0.0.0"), 0};
  // A prefix of 0 is keyed to the family's zero address whatever RTA_DST says; a longer prefix
  // needs RTA_DST or has no key. The first 4-byte RTA_GATEWAY wins, and a multipath route has no
  // direct gateway. Only the first RTA_PRIORITY is read: 50 counts as the VPN priority, while 0,
  // 1024 and no priority do not.
  const std::vector<Case> cases = {
      {"default via gateway, priority 50",
       RouteMessage::build(route_header(0), {{RTA_PRIORITY, u32(50)}, {RTA_GATEWAY, v4("192.0.2.1")}}), any0,
       make_address_v4("192.0.2.1"), true},
      {"prefix 0 ignores a stray destination",
       RouteMessage::build(route_header(0), {{RTA_DST, v4("1.2.3.4")}, {RTA_PRIORITY, u32(0)}}), any0, std::nullopt,
       false},
      {"device-only default", RouteMessage::build(route_header(0), {{RTA_OIF, u32(2)}}), any0, std::nullopt, false},
      {"multipath default has no direct gateway",
       RouteMessage::build(route_header(0), {{RTA_MULTIPATH, Bytes(16, 0)}, {RTA_PRIORITY, u32(50)}}), any0,
       std::nullopt, true},
      {"the first IPv4 gateway wins",
       RouteMessage::build(route_header(0),
                           {{RTA_GATEWAY, v6_gateway}, {RTA_GATEWAY, v4("192.0.2.9")}, {RTA_GATEWAY, v4("192.0.2.1")}}),
       any0, make_address_v4("192.0.2.9"), false},
      {"prefix route keyed by its destination",
       RouteMessage::build(route_header(24), {{RTA_DST, v4("10.9.0.0")}, {RTA_PRIORITY, u32(50)}}),
       TrackedRoute{make_address_v4("10.9.0.0"), 24}, std::nullopt, true},
      {"prefix route without a destination has no key",
       RouteMessage::build(route_header(24), {{RTA_PRIORITY, u32(50)}}), std::nullopt, std::nullopt, true},
      {"only the first priority counts",
       RouteMessage::build(route_header(32),
                           {{RTA_DST, v4("198.51.100.7")}, {RTA_PRIORITY, u32(1024)}, {RTA_PRIORITY, u32(50)}}),
       TrackedRoute{make_address_v4("198.51.100.7"), 32}, std::nullopt, false},
      {"IPv6 route keyed by its IPv6 destination",
       RouteMessage::build(route_header(1, AF_INET6), {{RTA_DST, v6("8000::")}, {RTA_PRIORITY, u32(50)}}),
       TrackedRoute{make_address_v6("8000::"), 1}, std::nullopt, true},
      {"IPv6 default route keyed ::/0",
       RouteMessage::build(route_header(0, AF_INET6), {{RTA_GATEWAY, v6("fe80::1")}, {RTA_PRIORITY, u32(1024)}}),
       TrackedRoute{make_address_v6("::"), 0}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(route_key(c.route), c.key);
    EXPECT_EQ(direct_gateway(c.route), c.gateway);
    EXPECT_EQ(has_vpn_priority(c.route), c.vpn_priority);
  }
  // A payload one byte shorter than rtmsg yields no RouteMessage.
  EXPECT_FALSE(RouteMessage::from_payload(Bytes(sizeof(rtmsg) - 1, 0)));
}

// How a route is named in the log: briefly for a route left by a killed
// run, in full (the fields that tell routes apart) in the DEBUG lines.
TEST(DumpedRoute, DescribedAsIpRouteNamesItOrInFull) {
  // A route type other than unicast is named first in the description, as in "unreachable".
  rtmsg unreachable6 = route_header(1, AF_INET6);
  unreachable6.rtm_type = RTN_UNREACHABLE;
  rtmsg in_table_100 = route_header(0);
  in_table_100.rtm_table = 100;
  // Index 2 resolves to up0. Any other index, here 1, is shown as #1.
  const auto names = [](std::uint32_t index) -> std::optional<std::string> {
    if (index == 2) return "up0";
    return std::nullopt;
  };
  // 510 cannot fit the one-byte rtm_table, so that field holds RT_TABLE_COMPAT while RTA_TABLE
  // carries the real number.
  rtmsg in_table_510 = route_header(16);
  in_table_510.rtm_table = RT_TABLE_COMPAT;
  in_table_510.rtm_protocol = VPN_ROUTE_PROTOCOL;
  struct Case {
    const char* name;
    RouteMessage route;
    std::string brief, full;
  };
  // The brief form names destination/prefix, gateway, device, and the table when it is not main.
  // The full form always adds the device or "no device", metric, table and protocol. RTA_TABLE
  // wins over rtm_table, and a body without RTA_TABLE falls back to the header's main table.
  const std::vector<Case> cases = {
      {"server host route",
       RouteMessage::build(route_header(32), {{RTA_TABLE, u32(254)},
                                              {RTA_DST, v4("198.51.100.7")},
                                              {RTA_PRIORITY, u32(50)},
                                              {RTA_GATEWAY, v4("192.0.2.1")},
                                              {RTA_OIF, u32(2)}}),
       "198.51.100.7/32 via 192.0.2.1 dev up0", "198.51.100.7/32 via 192.0.2.1 dev up0 metric 50 table main proto 0"},
      {"IPv6 block on loopback", RouteMessage::build(unreachable6, {{RTA_DST, v6("8000::")}, {RTA_OIF, u32(1)}}),
       "unreachable 8000::/1 dev #1", "unreachable 8000::/1 dev #1 metric 0 table main proto 0"},
      {"default in another table, by RTA_TABLE",
       RouteMessage::build(in_table_100, {{RTA_TABLE, u32(100)}, {RTA_GATEWAY, v4("10.8.0.1")}}),
       "0.0.0.0/0 via 10.8.0.1 table 100", "0.0.0.0/0 via 10.8.0.1 no device metric 0 table 100 proto 0"},
      {"a table above 255, by RTA_TABLE",
       RouteMessage::build(in_table_510, {{RTA_TABLE, u32(510)}, {RTA_DST, v4("10.9.0.0")}, {RTA_PRIORITY, u32(50)}}),
       "10.9.0.0/16 table 510", "10.9.0.0/16 no device metric 50 table 510 proto 86"},
      {"IPv6 gateway",
       RouteMessage::build(route_header(0, AF_INET6), {{RTA_GATEWAY, v6("fe80::1")}, {RTA_OIF, u32(2)}}),
       "::/0 via fe80::1 dev up0", "::/0 via fe80::1 dev up0 metric 0 table main proto 0"},
      {"the body of an add, without RTA_TABLE",
       route_add_body({.destination = make_address_v4("0.0.0.0"),
                       .gateway = make_address_v4("10.8.0.1"),
                       .oif = 2u,
                       .priority = 50}),
       "0.0.0.0/0 via 10.8.0.1 dev up0", "0.0.0.0/0 via 10.8.0.1 dev up0 metric 50 table main proto 86"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each route is described both ways with the same name lookup.
    EXPECT_EQ(describe_route(c.route, names), c.brief);
    EXPECT_EQ(describe_route(c.route, names, RouteDetail::Full), c.full);
  }
}

}  // namespace
}  // namespace vantrel::platform
