// The kernel's TUN offloads, kept inside the kernel device: every packet that
// crosses the AsyncTun seam is still one ordinary IP packet.
//
// With IFF_VNET_HDR each read and write carries a virtio-net header in front
// of the packet. With TSO4 and CSUM offered (TUNSETOFFLOAD), the kernel may
// hand over
//  - a TCP/IPv4 packet of up to 64 KiB that asks to be cut into segments of
//    `gso_size` payload bytes, and
//  - packets whose transport checksum is left partial.
// Reading turns both into the IP packets the kernel would have sent without
// the offload: each segment gets its own IP header (total length, the
// identification counting up from the first segment's, header checksum)
// and TCP header (sequence number advanced by the payload before it; FIN
// and PSH on the last segment only, CWR on the first only; full checksum).
//
// Writing hands consecutive full-sized segments of one TCP/IPv4 flow, which
// the kernel's own receive offload would merge, to the kernel as one packet
// that asks to be taken as they were received together; only segments whose
// checksums hold are merged, so what the kernel would have refused it still
// refuses. Every other packet goes alone, with a header that asks for
// nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/bytes.hpp"

namespace vantrel::platform {

// The virtio-net header in front of every packet, in host order (the
// kernel's legacy header; linux/virtio_net.h itself does not compile as C++).
struct VnetHeader {
  std::uint8_t flags = 0;
  std::uint8_t gso_type = 0;
  std::uint16_t hdr_len = 0;   // IP and transport headers
  std::uint16_t gso_size = 0;  // payload bytes per segment
  std::uint16_t csum_start = 0;
  std::uint16_t csum_offset = 0;  // from csum_start
};
inline constexpr std::size_t kVnetHeaderSize = 10;
static_assert(sizeof(VnetHeader) == kVnetHeaderSize);
inline constexpr std::uint8_t kVnetNeedsCsum = 1;
inline constexpr std::uint8_t kVnetGsoNone = 0, kVnetGsoTcpv4 = 1, kVnetGsoUdp = 3, kVnetGsoEcn = 0x80;
// The largest IP packet a read can carry.
inline constexpr std::size_t kMaxOffloadPacket = 65535;
// A merged write carries at most this many segments.
inline constexpr std::size_t kMaxMergedSegments = 64;

// The Internet checksum's running sum: add byte ranges that start at even
// offsets of the summed data (every range but the last of even length).
class Checksum {
 public:
  Checksum& add(std::span<const std::uint8_t> bytes);
  // The IPv4 pseudo-header of a transport segment of `length` bytes.
  Checksum& add_pseudo_header(std::span<const std::uint8_t> ipv4_header, std::size_t length);
  // The sum folded into 16 bits, in host order; its complement is the
  // checksum field's value.
  std::uint16_t folded() const;

 private:
  std::uint64_t sum_ = 0;
};

// Turns the frames read from an offloading TUN interface into IP packets,
// one per next(). A frame that cannot be an IP packet the kernel sends
// (shorter than the header, a segmentation request that does not fit its
// packet) is dropped.
class OffloadReader {
 public:
  OffloadReader();
  // Where the next read puts its frame.
  std::span<std::uint8_t> frame_buffer() { return frame_; }
  // Takes the frame of `n` bytes that the last read put into frame_buffer().
  void take(std::size_t n);
  // Whether packets of the last frame are left.
  bool pending() const { return remaining_ > 0; }
  // Writes the next packet into `out` and returns its size; a packet larger
  // than `out` is cut short to it, as a read into `out` would. Call only
  // while pending().
  std::size_t next(std::span<std::uint8_t> out);

 private:
  void start_segmentation(std::uint16_t gso_size);

  std::vector<std::uint8_t> frame_;
  std::span<std::uint8_t> packet_;  // the last frame's packet, in frame_
  std::size_t remaining_ = 0;       // packets of it still to come
  bool segmenting_ = false;
  // While segmenting: header sizes, payload per segment, where the next
  // segment's payload starts and its index.
  std::size_t ip_len_ = 0, header_len_ = 0;
  std::size_t segment_payload_ = 0;
  std::size_t offset_ = 0, index_ = 0;
};

// One write to the interface: `count` consecutive packets from `first`.
// More than one are merged into one packet for the kernel.
struct WriteRun {
  std::size_t first = 0;
  std::size_t count = 1;
  friend bool operator==(const WriteRun&, const WriteRun&) = default;
};

// Cuts `packets` into runs, in order: each run is either one packet, or
// consecutive TCP/IPv4 segments of one flow that follow one another
// (sequence numbers and IP identifications), carry the same headers but for
// those, all of one payload size but the last (no larger), none but the last
// with PSH, and no SYN, RST, URG, FIN or CWR; up to kMaxMergedSegments and
// kMaxOffloadPacket bytes.
std::vector<WriteRun> plan_writes(std::span<const IpPacket> packets);

// The bytes to write in front of a merged run's payloads: the virtio-net
// header asking for TCP/IPv4 segmentation by the first segment's payload
// size with a partial checksum, then the first segment's IP and TCP headers
// with the run's total length, the last segment's PSH, a new IP header
// checksum and the TCP pseudo-header sum. `out` holds at least
// kVnetHeaderSize + 120 bytes; returns the number written.
std::size_t merged_header(std::span<const IpPacket> run, std::span<std::uint8_t> out);

// The header in front of a packet written alone: asks for nothing.
inline constexpr std::uint8_t kPlainVnetHeader[kVnetHeaderSize] = {};

// The number of IP and TCP header bytes of a TCP/IPv4 packet that
// plan_writes() found mergeable.
std::size_t tcp_ipv4_header_len(const IpPacket& packet);

}  // namespace vantrel::platform
