/*
 * Builds and checks the raw IPv4 packets the offload tests use, with a reference checksum that
 * adds big-endian 16-bit words one at a time and folds after each. tcp_packet() lays out the
 * headers from TcpFields and ends with fill_checksums(), so each packet it builds carries valid
 * checksums. read_all() feeds one frame through an OffloadReader and collects the packets it
 * yields.
 */
#include "platform/src/tun/test/offload_packets.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "common/endian.hpp"

namespace vantrel::platform::offload_test {

std::uint16_t get16(View b, std::size_t at) { return load_be<std::uint16_t>(b.data() + at); }
std::uint32_t get32(View b, std::size_t at) { return load_be<std::uint32_t>(b.data() + at); }
void set16(Buf& b, std::size_t at, std::uint32_t v) { store_be(b.data() + at, static_cast<std::uint16_t>(v)); }
void set32(Buf& b, std::size_t at, std::uint32_t v) { store_be(b.data() + at, v); }

std::uint32_t ref_sum(View b, std::size_t from, std::size_t to, std::uint32_t sum) {
  for (std::size_t i = from; i < to; i += 2) {
    // An odd last byte is padded with a zero low byte: {0x12, 0x34, 0x56} sums to 0x1234 + 0x5600
    // = 0x6834.
    sum += static_cast<std::uint32_t>(b[i] << 8 | (i + 1 < to ? b[i + 1] : 0));
    sum = (sum & 0xffff) + (sum >> 16);
  }
  return sum;
}
std::uint32_t ref_pseudo(View ip, std::size_t length) {
  std::uint32_t sum = ref_sum(ip, 12, 20);
  // The pseudo-header is both addresses (bytes 12 to 20), the protocol byte and the transport
  // length.
  sum += ip[9] + static_cast<std::uint32_t>(length);
  return (sum & 0xffff) + (sum >> 16);
}
// A header that holds its own correct checksum sums to 0xffff.
bool ip_checksum_holds(View p) { return ref_sum(p, 0, std::size_t{p[0] & 0x0fu} * 4) == 0xffff; }
bool transport_checksum_holds(View p) {
  const std::size_t ihl = std::size_t{p[0] & 0x0fu} * 4;
  return ref_sum(p, ihl, p.size(), ref_pseudo(p, p.size() - ihl)) == 0xffff;
}
void fill_checksums(Buf& p) {
  const std::size_t ihl = std::size_t{p[0] & 0x0fu} * 4;
  set16(p, 10, 0);
  set16(p, 10, ~ref_sum(p, 0, ihl) & 0xffff);
  // TCP's checksum sits 16 bytes into its header, otherwise it is taken as UDP's at 6. The field
  // is zeroed before summing.
  const std::size_t at = ihl + (p[9] == 6 ? 16 : 6);
  set16(p, at, 0);
  const std::uint32_t sum = ~ref_sum(p, ihl, p.size(), ref_pseudo(p, p.size() - ihl)) & 0xffff;
  // UDP sends a zero sum as 0xffff, because zero in that field means no checksum.
  set16(p, at, sum == 0 && p[9] == 17 ? 0xffff : sum);
}

// Assumes a 20-byte IP header, which puts the TCP checksum at byte 36.
void seal_for_merge(Buf& p) {
  set16(p, 10, 0);
  set16(p, 10, ~ref_sum(p, 0, 20) & 0xffff);
  set16(p, 36, 0);
  set16(p, 36, ~ref_sum(p, 20, p.size(), ref_pseudo(p, p.size() - 20)) & 0xffff);
}

Buf tcp_packet(const TcpFields& f, View payload) {
  const std::size_t ihl = 20 + f.ip_options, thl = 20 + f.options.size();
  Buf p(ihl + thl + payload.size(), 0);
  p[0] = static_cast<std::uint8_t>(0x40 | ihl / 4);
  p[1] = 0x02;  // ECT(0)
  set16(p, 2, static_cast<std::uint32_t>(p.size()));
  set16(p, 4, f.id);
  set16(p, 6, 0x4000);
  p[8] = 64;
  p[9] = 6;
  set32(p, 12, f.src.to_uint());
  set32(p, 16, f.dst.to_uint());
  for (std::size_t i = 20; i < ihl; ++i) p[i] = 1;  // NOP options
  set16(p, ihl, f.sport);
  set16(p, ihl + 2, f.dport);
  set32(p, ihl + 4, f.seq);
  set32(p, ihl + 8, f.ack);
  p[ihl + 12] = static_cast<std::uint8_t>(thl / 4 << 4);
  p[ihl + 13] = f.flags;
  set16(p, ihl + 14, f.window);
  std::ranges::copy(f.options, p.begin() + static_cast<long>(ihl + 20));
  std::ranges::copy(payload, p.begin() + static_cast<long>(ihl + thl));
  fill_checksums(p);
  return p;
}

Buf tcp_packet(const TcpFields& f, std::size_t payload) {
  Buf bytes(payload);
  // Each payload byte depends on its own sequence number, so a segment of one flow carries the
  // same bytes as the matching slice of one larger packet.
  for (std::size_t i = 0; i < payload; ++i) bytes[i] = static_cast<std::uint8_t>((f.seq + i) * 7);
  return tcp_packet(f, bytes);
}

std::vector<Buf> read_all(OffloadReader& reader, const Buf& f, std::size_t room) {
  std::memcpy(reader.frame_buffer().data(), f.data(), f.size());
  reader.take(f.size());
  std::vector<Buf> out;
  // The cap of 1000 ends the loop even if the reader never stops pending.
  while (reader.pending() && out.size() < 1000) {
    Buf b(room);
    b.resize(reader.next(b));
    out.push_back(std::move(b));
  }
  return out;
}

}  // namespace vantrel::platform::offload_test
