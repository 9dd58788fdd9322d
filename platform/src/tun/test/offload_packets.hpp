// Test equipment of the TUN suites and the offload fuzz target: TCP/IPv4
// packets built byte by byte, the TCP flags, and a plain reference sum of
// 16-bit words to check checksums against, apart from the code under test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>

#include "platform/src/tun/offload.hpp"

namespace vantrel::platform::offload_test {

using Buf = std::vector<std::uint8_t>;
using View = std::span<const std::uint8_t>;

inline constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10, kUrg = 0x20, kEce = 0x40,
                              kCwr = 0x80;

// Big-endian fields.
std::uint16_t get16(View b, std::size_t at);
std::uint32_t get32(View b, std::size_t at);
void set16(Buf& b, std::size_t at, std::uint32_t v);
void set32(Buf& b, std::size_t at, std::uint32_t v);

// The reference: RFC 1071's sum of big-endian 16-bit words over [from, to),
// end-around carry, added to `sum`.
std::uint32_t ref_sum(View b, std::size_t from, std::size_t to, std::uint32_t sum = 0);
// The sum of the IPv4 pseudo-header of a transport segment of `length` bytes.
std::uint32_t ref_pseudo(View ip, std::size_t length);
bool ip_checksum_holds(View p);
// A transport checksum over everything after the IP header.
bool transport_checksum_holds(View p);
// Sets the IP header checksum and the TCP (or else UDP) checksum; a UDP sum
// of zero is sent as 0xffff, zero meaning none.
void fill_checksums(Buf& p);
// Both checksums right as the merge reads a segment, whatever its header
// says: the IP header's over 20 bytes, the TCP checksum at byte 36 over the
// rest.
void seal_for_merge(Buf& p);

// NOP, NOP and timestamps: the 12 option bytes of most TCP segments.
inline const Buf kTimestampOptions = {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2};

// The fields of a TCP/IPv4 segment: what tcp_packet() builds from and what
// the kernel tests read back.
struct TcpFields {
  boost::asio::ip::address_v4 src{{10, 8, 0, 1}};
  std::uint16_t sport = 40000;
  boost::asio::ip::address_v4 dst{{10, 8, 0, 2}};
  std::uint16_t dport = 5201;
  std::size_t ip_options = 0;  // bytes of NOPs, a multiple of 4
  Buf options{};               // TCP options, a multiple of 4 bytes
  std::uint16_t id = 0x1234;
  std::uint32_t seq = 1000;
  std::uint32_t ack = 77;
  std::uint8_t flags = kAck;
  std::uint16_t window = 500;
};

// A TCP/IPv4 segment with DF and ECT(0) (which merging and segmenting carry
// along), both checksums right.
Buf tcp_packet(const TcpFields& f, View payload = {});
// The same with `payload` bytes of a pattern keyed by the sequence number.
Buf tcp_packet(const TcpFields& f, std::size_t payload);

// Every packet the reader makes of the frame `f`, each read into `room`
// bytes.
std::vector<Buf> read_all(OffloadReader& reader, const Buf& f, std::size_t room = 1500);

}  // namespace vantrel::platform::offload_test
