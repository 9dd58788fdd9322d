// Test equipment of the offload suites and fuzz target: TCP/IPv4 packets
// built byte by byte, and a plain reference sum of 16-bit words to check
// checksums against, apart from the code under test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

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
// Sets the IP header checksum and the TCP (or else UDP) checksum.
void fill_checksums(Buf& p);
// Both checksums right as the merge reads a segment, whatever its header
// says: the IP header's over 20 bytes, the TCP checksum at byte 36 over the
// rest.
void seal_for_merge(Buf& p);

struct TcpSpec {
  std::size_t ip_options = 0;   // bytes, a multiple of 4
  std::size_t tcp_options = 0;  // bytes, a multiple of 4
  std::uint16_t id = 0x1234;
  std::uint32_t seq = 1000;
  std::uint8_t flags = kAck;
  std::uint16_t sport = 40000;
  std::uint32_t ack = 77;
  std::uint16_t window = 500;
};

// A TCP/IPv4 packet with DF, `payload` bytes of a pattern keyed by the
// sequence number, both checksums right.
Buf tcp_packet(const TcpSpec& s, std::size_t payload);

// Every packet the reader makes of the frame `f`, each read into `room`
// bytes.
std::vector<Buf> read_all(OffloadReader& reader, const Buf& f, std::size_t room = 1500);

}  // namespace vantrel::platform::offload_test
