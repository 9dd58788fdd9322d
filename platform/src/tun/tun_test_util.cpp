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
  vantrel::testing::sh_ok("sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1");
}

std::optional<boost::json::object> interface_info(const std::string& name) {
  auto r = vantrel::testing::sh("ip -j addr show dev " + name);
  if (r.status != 0) return std::nullopt;
  auto list = boost::json::parse(r.out).as_array();
  if (list.size() != 1) throw std::runtime_error("ip -j addr show dev " + name + ": " + r.out);
  return list[0].as_object();
}

std::vector<std::string> tun_interfaces() {
  std::vector<std::string> names;
  auto list = boost::json::parse(vantrel::testing::sh_ok("ip -j link show")).as_array();
  for (const auto& link : list) {
    std::string name(link.at("ifname").as_string());
    if (name.starts_with("tun")) names.push_back(name);
  }
  return names;
}

namespace {

std::uint32_t sum16(const std::uint8_t* p, std::size_t n, std::uint32_t acc = 0) {
  for (std::size_t i = 0; i + 1 < n; i += 2) acc += (p[i] << 8) | p[i + 1];
  if (n % 2) acc += p[n - 1] << 8;
  return acc;
}

std::uint16_t fold(std::uint32_t acc) {
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  return static_cast<std::uint16_t>(~acc);
}

void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
  b[at] = v >> 8;
  b[at + 1] = v & 0xff;
}

void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = (v >> (24 - 8 * i)) & 0xff;
}

}  // namespace

IpPacket udp_packet(address_v4 src, std::uint16_t sport, address_v4 dst, std::uint16_t dport,
                    const std::vector<std::uint8_t>& payload) {
  const std::size_t udp_len = 8 + payload.size();
  std::vector<std::uint8_t> p(20 + udp_len);
  p[0] = 0x45;
  put16(p, 2, static_cast<std::uint16_t>(p.size()));
  put16(p, 6, 0x4000);  // don't fragment
  p[8] = 64;
  p[9] = IPPROTO_UDP;
  put32(p, 12, src.to_uint());
  put32(p, 16, dst.to_uint());
  put16(p, 10, fold(sum16(p.data(), 20)));
  put16(p, 20, sport);
  put16(p, 22, dport);
  put16(p, 24, static_cast<std::uint16_t>(udp_len));
  std::copy(payload.begin(), payload.end(), p.begin() + 28);
  // Pseudo header: addresses, protocol, UDP length.
  std::uint32_t acc = sum16(p.data() + 12, 8) + IPPROTO_UDP + udp_len;
  std::uint16_t csum = fold(sum16(p.data() + 20, udp_len, acc));
  put16(p, 26, csum == 0 ? 0xffff : csum);
  return Bytes::from(std::move(p));
}

IpPacket tcp_packet(const TcpFields& f, const std::vector<std::uint8_t>& payload) {
  const std::size_t tcp_len = 20 + f.options.size() + payload.size();
  std::vector<std::uint8_t> p(20 + tcp_len);
  p[0] = 0x45;
  put16(p, 2, static_cast<std::uint16_t>(p.size()));
  put16(p, 4, f.id);
  put16(p, 6, 0x4000);  // don't fragment
  p[8] = 64;
  p[9] = IPPROTO_TCP;
  put32(p, 12, f.src.to_uint());
  put32(p, 16, f.dst.to_uint());
  put16(p, 10, fold(sum16(p.data(), 20)));
  put16(p, 20, f.sport);
  put16(p, 22, f.dport);
  put32(p, 24, f.seq);
  put32(p, 28, f.ack);
  p[32] = static_cast<std::uint8_t>((20 + f.options.size()) / 4 << 4);
  p[33] = f.flags;
  put16(p, 34, f.window);
  std::copy(f.options.begin(), f.options.end(), p.begin() + 40);
  std::copy(payload.begin(), payload.end(), p.begin() + 40 + static_cast<long>(f.options.size()));
  std::uint32_t acc = sum16(p.data() + 12, 8) + IPPROTO_TCP + static_cast<std::uint32_t>(tcp_len);
  put16(p, 36, fold(sum16(p.data() + 20, tcp_len, acc)));
  return Bytes::from(std::move(p));
}

std::vector<IpPacket> tcp_segments(const TcpFields& last, const std::vector<std::uint8_t>& data, std::size_t size) {
  std::vector<IpPacket> segments;
  for (std::size_t at = 0, i = 0; at < data.size(); at += size, ++i) {
    TcpFields f = last;
    f.seq = last.seq + static_cast<std::uint32_t>(at);
    f.id = static_cast<std::uint16_t>(last.id + 1 + i);
    const std::size_t n = std::min(size, data.size() - at);
    if (at + n == data.size()) f.flags |= kTcpPsh;
    const auto chunk = std::span(data).subspan(at, n);
    segments.push_back(tcp_packet(f, std::vector<std::uint8_t>(chunk.begin(), chunk.end())));
  }
  return segments;
}

std::optional<std::pair<TcpFields, std::vector<std::uint8_t>>> parse_tcp(const IpPacket& p) {
  if (p.size() < 40 || p[0] >> 4 != 4 || p[9] != IPPROTO_TCP) return std::nullopt;
  const std::size_t ihl = std::size_t{p[0] & 0x0fu} * 4, thl = std::size_t{p[ihl + 12]} / 16 * 4;
  if (p.size() < ihl + thl) return std::nullopt;
  auto get16 = [&](std::size_t at) { return static_cast<std::uint16_t>(p[at] << 8 | p[at + 1]); };
  auto get32 = [&](std::size_t at) { return std::uint32_t{get16(at)} << 16 | get16(at + 2); };
  TcpFields f;
  f.src = address_v4(get32(12));
  f.dst = address_v4(get32(16));
  f.id = get16(4);
  f.sport = get16(ihl);
  f.dport = get16(ihl + 2);
  f.seq = get32(ihl + 4);
  f.ack = get32(ihl + 8);
  f.flags = p[ihl + 13];
  f.window = get16(ihl + 14);
  f.options.assign(p.begin() + ihl + 20, p.begin() + ihl + thl);
  return std::pair{f, std::vector<std::uint8_t>(p.begin() + ihl + thl, p.end())};
}

bool tcp_checksums_hold(const IpPacket& p) {
  const std::size_t ihl = std::size_t{p[0] & 0x0fu} * 4;
  if (fold(sum16(p.data(), ihl)) != 0) return false;
  std::uint32_t acc = sum16(p.data() + 12, 8) + IPPROTO_TCP + static_cast<std::uint32_t>(p.size() - ihl);
  return fold(sum16(p.data() + ihl, p.size() - ihl, acc)) == 0;
}

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed * 31 + i * 7);
  return v;
}

sockaddr_in socket_address(address_v4 addr, std::uint16_t port) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  sin.sin_addr.s_addr = htonl(addr.to_uint());
  return sin;
}

UdpSocket::UdpSocket(std::optional<std::pair<address_v4, std::uint16_t>> bind_to)
    : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
  if (fd_ < 0) throw std::runtime_error("socket failed");
  timeval tv{5, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (bind_to) {
    auto sin = socket_address(bind_to->first, bind_to->second);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) throw std::runtime_error("bind failed");
  }
}

UdpSocket::~UdpSocket() { ::close(fd_); }

void UdpSocket::send_to(address_v4 addr, std::uint16_t port, const std::vector<std::uint8_t>& data) {
  auto sin = socket_address(addr, port);
  if (::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sin), sizeof sin) !=
      static_cast<ssize_t>(data.size())) {
    throw std::runtime_error("sendto failed");
  }
}

std::optional<std::vector<std::uint8_t>> UdpSocket::receive() {
  std::vector<std::uint8_t> buf(65536);
  ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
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
  if (fd_ >= 0) ::close(fd_);
}

HostTcp HostTcp::listening(address_v4 addr, std::uint16_t port) {
  HostTcp s;
  if (s.fd_ < 0) return s;
  const int one = 1;
  ::setsockopt(s.fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const sockaddr_in local = socket_address(addr, port);
  if (::bind(s.fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 || ::listen(s.fd_, 1) != 0) {
    ::close(std::exchange(s.fd_, -1));
  }
  return s;
}

std::vector<std::uint8_t> HostTcp::read(std::size_t n, std::chrono::milliseconds limit) {
  set_receive_timeout(fd_, limit);
  std::vector<std::uint8_t> got(n);
  std::size_t have = 0;
  while (have < n) {
    const ssize_t r = ::recv(fd_, got.data() + have, n - have, 0);
    if (r <= 0) break;
    have += static_cast<std::size_t>(r);
  }
  got.resize(have);
  return got;
}

std::uint64_t rx_packets(const std::string& dev) {
  auto list = boost::json::parse(vantrel::testing::sh_ok("ip -j -s link show dev " + dev)).as_array();
  return boost::json::value_to<std::uint64_t>(list.at(0).at("stats64").at("rx").at("packets"));
}

}  // namespace vantrel::platform::test
