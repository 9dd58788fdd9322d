// Test equipment of the TUN suites: a namespace of the test's own, reading
// interfaces back from the kernel, IPv4/UDP packets, and bounded waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <netinet/in.h>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/json/value.hpp>

#include "common/bytes.hpp"
#include "platform/src/tun/test/offload_packets.hpp"
#include "tests/support/wait.hpp"

namespace vantrel::platform::test {

using namespace std::chrono_literals;
using boost::asio::ip::address_v4;

// Moves the test into a fresh network namespace with IPv6 off, so that the
// kernel sends nothing of its own (router solicitations, MLD) into a TUN
// interface. Construct before the Runtime.
struct OwnNetns {
  OwnNetns();
};

// `ip -j addr show dev <name>`'s one entry, or nullopt when there is no such
// interface.
std::optional<boost::json::object> interface_info(const std::string& name);
// The names of every interface whose name starts with "tun".
std::vector<std::string> tun_interfaces();

// A well-formed IPv4/UDP datagram with both checksums set. TCP/IPv4
// segments come from test/offload_packets.hpp.
IpPacket udp_packet(address_v4 src, std::uint16_t sport, address_v4 dst, std::uint16_t dport,
                    const std::vector<std::uint8_t>& payload);
// `data` as the segments of `size` bytes a peer sends right after `last`:
// sequence numbers from last.seq on, identifications from last.id + 1, PSH
// on the last segment.
std::vector<IpPacket> tcp_segments(const offload_test::TcpFields& last, const std::vector<std::uint8_t>& data,
                                   std::size_t size);
// The fields of a TCP/IPv4 segment and its payload; nullopt for anything
// else.
std::optional<std::pair<offload_test::TcpFields, std::vector<std::uint8_t>>> parse_tcp(const IpPacket& p);

// `n` bytes of a pattern that depends on `seed`.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed);

// The socket address of `addr` and `port`, for the socket calls.
sockaddr_in socket_address(address_v4 addr, std::uint16_t port);

// A plain UDP socket in the test's namespace with a receive timeout of 5 s.
class UdpSocket {
 public:
  explicit UdpSocket(std::optional<std::pair<address_v4, std::uint16_t>> bind_to = std::nullopt);
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  void send_to(address_v4 addr, std::uint16_t port, const std::vector<std::uint8_t>& data);
  // The next datagram, or nullopt after the timeout.
  std::optional<std::vector<std::uint8_t>> receive();

 private:
  int fd_;
};

// A TCP socket of the host, closed at the end; blocking, with 5 s limits.
class HostTcp {
 public:
  HostTcp();
  explicit HostTcp(int fd) : fd_(fd) {}
  HostTcp(HostTcp&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ~HostTcp();
  HostTcp(const HostTcp&) = delete;
  HostTcp& operator=(const HostTcp&) = delete;
  int fd() const { return fd_; }

  // A socket listening on `addr`:`port`; fd() < 0 when that failed.
  static HostTcp listening(address_v4 addr, std::uint16_t port);
  // Up to `n` bytes, as many as come before a read times out after `limit`.
  std::vector<std::uint8_t> read(std::size_t n, std::chrono::milliseconds limit);

 private:
  int fd_;
};

// The packets the kernel has taken from the TUN interface `dev` (one per
// write), as `ip -s` reports them.
std::uint64_t rx_packets(const std::string& dev);

// CPU time used by the whole process so far.
std::chrono::nanoseconds process_cpu_time();

// The shared bounded waits, under the names these suites use.
using vantrel::testing::caught_up_within;
using vantrel::testing::ends_within;
using vantrel::testing::eventually;
using vantrel::testing::receive_within;

}  // namespace vantrel::platform::test
