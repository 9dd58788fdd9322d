/*
 * Test helpers for the TUN suites that put the test in a network namespace of its own, read
 * interface state back from the `ip` tool as JSON, build and parse raw IPv4 UDP and TCP packets
 * byte by byte, and wrap host sockets. Packets are built in a Buf and handed over through
 * Bytes::from as IpPacket, and parse_tcp fills the same TcpFields that tcp_segments reads, so
 * segments written and segments read back can be compared field by field. Each socket gets a
 * receive timeout when it is built, and HostTcp::read replaces that timeout on every call.
 */
#include "platform/src/tun/tun_test_util.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <span>
#include <stdexcept>
#include <utility>

#include <boost/json/src.hpp>

#include "tests/support/netns.hpp"

namespace vantrel::platform::test {

OwnNetns::OwnNetns() {
  vantrel::testing::enter_fresh_netns();
  // Setting both `all` and `default` turns IPv6 off on the interfaces that exist now and on those
  // created later, such as the TUN devices.
  vantrel::testing::sh_ok("sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1");
}

std::optional<boost::json::object> interface_info(const std::string& name) {
  auto r = vantrel::testing::sh("ip -j addr show dev " + name);
  // A non-zero status from `ip` is taken as a missing device rather than an error.
  if (r.status != 0) return std::nullopt;
  auto list = boost::json::parse(r.out).as_array();
  // A name that matches more than one entry is unexpected, so this throws with the raw output for
  // diagnosis.
  if (list.size() != 1) throw std::runtime_error("ip -j addr show dev " + name + ": " + r.out);
  return list[0].as_object();
}

std::vector<std::string> tun_interfaces() {
  std::vector<std::string> names;
  auto list = boost::json::parse(vantrel::testing::sh_ok("ip -j link show")).as_array();
  for (const auto& link : list) {
    std::string name(link.at("ifname").as_string());
    // This is a plain prefix match, so any interface named tun-something is counted, whoever
    // created it.
    if (name.starts_with("tun")) names.push_back(name);
  }
  return names;
}

IpPacket udp_packet(address_v4 src, std::uint16_t sport, address_v4 dst, std::uint16_t dport,
                    const std::vector<std::uint8_t>& payload) {
  using namespace offload_test;
  // The 28 bytes are a 20-byte IPv4 header with no options plus an 8-byte UDP header; for a
  // 10-byte payload the total is 38.
  Buf p(28 + payload.size());
  // Version 4 in the high nibble and a header length of 5 words (20 bytes) in the low nibble.
  p[0] = 0x45;
  set16(p, 2, static_cast<std::uint32_t>(p.size()));
  set16(p, 6, 0x4000);  // don't fragment
  p[8] = 64;
  p[9] = IPPROTO_UDP;
  set32(p, 12, src.to_uint());
  set32(p, 16, dst.to_uint());
  set16(p, 20, sport);
  set16(p, 22, dport);
  // The UDP length covers its own header plus the payload, so it is 18 for a 10-byte payload.
  set16(p, 24, static_cast<std::uint32_t>(8 + payload.size()));
  std::ranges::copy(payload, p.begin() + 28);
  // Checksums are computed last because they cover every field written above.
  fill_checksums(p);
  return Bytes::from(std::move(p));
}

std::vector<IpPacket> tcp_segments(const offload_test::TcpFields& last, const std::vector<std::uint8_t>& data,
                                   std::size_t size) {
  std::vector<IpPacket> segments;
  // Example: 3000 bytes with size 1400 give segments of 1400, 1400 and 200 bytes at offsets 0,
  // 1400 and 2800. Empty data gives no segments, and size must be above zero or `at` never
  // advances.
  for (std::size_t at = 0, i = 0; at < data.size(); at += size, ++i) {
    offload_test::TcpFields f = last;
    f.seq = last.seq + static_cast<std::uint32_t>(at);
    // Identifications continue after last.id, so the three segments above carry last.id + 1, + 2
    // and + 3.
    f.id = static_cast<std::uint16_t>(last.id + 1 + i);
    const std::size_t n = std::min(size, data.size() - at);
    // Only the segment that reaches the end of the data gets PSH.
    if (at + n == data.size()) f.flags |= offload_test::kPsh;
    segments.push_back(Bytes::from(offload_test::tcp_packet(f, std::span(data).subspan(at, n))));
  }
  return segments;
}

std::optional<std::pair<offload_test::TcpFields, std::vector<std::uint8_t>>> parse_tcp(const IpPacket& packet) {
  using namespace offload_test;
  const View p = packet.span();
  // The 40-byte minimum is a 20-byte IPv4 header plus a 20-byte TCP header; non-IPv4 and non-TCP
  // packets are refused here.
  if (p.size() < 40 || p[0] >> 4 != 4 || p[9] != IPPROTO_TCP) return std::nullopt;
  const std::size_t ihl = std::size_t{p[0] & 0x0fu} * 4;
  if (p.size() < ihl + 20) return std::nullopt;
  // The TCP data offset is the high nibble of byte 12, counted in 32-bit words; a byte of 0x80
  // gives 8 × 4 = 32 bytes, 12 of them options.
  const std::size_t thl = std::size_t{p[ihl + 12]} / 16 * 4;
  if (p.size() < ihl + thl) return std::nullopt;
  TcpFields f;
  f.src = address_v4(get32(p, 12));
  f.sport = get16(p, ihl);
  f.dst = address_v4(get32(p, 16));
  f.dport = get16(p, ihl + 2);
  f.ip_options = ihl - 20;
  // TCP options are copied as bytes, while the IP options are kept only as their length in
  // ip_options.
  f.options.assign(p.begin() + static_cast<long>(ihl + 20), p.begin() + static_cast<long>(ihl + thl));
  f.id = get16(p, 4);
  f.seq = get32(p, ihl + 4);
  f.ack = get32(p, ihl + 8);
  f.flags = p[ihl + 13];
  f.window = get16(p, ihl + 14);
  // The payload runs to the end of the buffer; the IP total-length field is not consulted.
  return std::pair{f, std::vector<std::uint8_t>(p.begin() + static_cast<long>(ihl + thl), p.end())};
}

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  // Arithmetic wraps modulo 256; seed 2 gives 62, 69, 76, and so on.
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed * 31 + i * 7);
  return v;
}

sockaddr_in socket_address(address_v4 addr, std::uint16_t port) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  // to_uint() gives the address in host order, so it is converted to network order like the port.
  sin.sin_addr.s_addr = htonl(addr.to_uint());
  return sin;
}

UdpSocket::UdpSocket(std::optional<std::pair<address_v4, std::uint16_t>> bind_to)
    : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
  if (fd_ < 0) throw std::runtime_error("socket failed");
  // With this timeout, receive() gives up after 5 s instead of blocking forever.
  timeval tv{5, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Without bind_to, the kernel picks a local address and port on the first send.
  if (bind_to) {
    auto sin = socket_address(bind_to->first, bind_to->second);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) throw std::runtime_error("bind failed");
  }
}

UdpSocket::~UdpSocket() { ::close(fd_); }

void UdpSocket::send_to(address_v4 addr, std::uint16_t port, const std::vector<std::uint8_t>& data) {
  auto sin = socket_address(addr, port);
  // A send that writes fewer bytes than requested counts as a failure.
  if (::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sin), sizeof sin) !=
      static_cast<ssize_t>(data.size())) {
    throw std::runtime_error("sendto failed");
  }
}

std::optional<std::vector<std::uint8_t>> UdpSocket::receive() {
  // 65536 bytes is enough for any UDP datagram over IPv4.
  std::vector<std::uint8_t> buf(65536);
  ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
  // Every recv error, the timeout included, becomes nullopt.
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

std::chrono::nanoseconds process_cpu_time() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

namespace {
void set_receive_timeout(int fd, std::chrono::milliseconds limit) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(limit).count();
  // Example: 1500 ms is 1,500,000 µs, which gives {1 s, 500,000 µs}.
  const timeval tv{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}
}  // namespace

HostTcp::HostTcp() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  timeval tv{5, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

HostTcp::~HostTcp() {
  // fd_ is -1 after a move or after listening() failed, and then there is nothing to close.
  if (fd_ >= 0) ::close(fd_);
}

HostTcp HostTcp::listening(address_v4 addr, std::uint16_t port) {
  HostTcp s;
  if (s.fd_ < 0) return s;
  const int one = 1;
  ::setsockopt(s.fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const sockaddr_in local = socket_address(addr, port);
  // On failure the descriptor is closed and set to -1, so callers see fd() < 0 and the destructor
  // does not close it again.
  if (::bind(s.fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 || ::listen(s.fd_, 1) != 0) {
    ::close(std::exchange(s.fd_, -1));
  }
  return s;
}

std::vector<std::uint8_t> HostTcp::read(std::size_t n, std::chrono::milliseconds limit) {
  // The limit applies to each recv call, not to the read as a whole, and it stays set for later
  // calls.
  set_receive_timeout(fd_, limit);
  std::vector<std::uint8_t> got(n);
  std::size_t have = 0;
  while (have < n) {
    const ssize_t r = ::recv(fd_, got.data() + have, n - have, 0);
    // Zero means the peer closed the connection and a negative value is a timeout or error; either
    // way the short result is returned.
    if (r <= 0) break;
    have += static_cast<std::size_t>(r);
  }
  got.resize(have);
  return got;
}

std::uint64_t rx_packets(const std::string& dev) {
  auto list = boost::json::parse(vantrel::testing::sh_ok("ip -j -s link show dev " + dev)).as_array();
  // at() throws if the JSON lacks any of these keys or the list is empty.
  return boost::json::value_to<std::uint64_t>(list.at(0).at("stats64").at("rx").at("packets"));
}

}  // namespace vantrel::platform::test
