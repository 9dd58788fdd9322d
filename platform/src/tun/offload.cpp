#include "platform/src/tun/offload.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <utility>

#include "common/endian.hpp"

namespace vantrel::platform {
namespace {

constexpr std::uint8_t kTcpFin = 0x01, kTcpSyn = 0x02, kTcpRst = 0x04, kTcpPsh = 0x08, kTcpUrg = 0x20, kTcpCwr = 0x80;
constexpr std::uint8_t kProtoTcp = 6;
constexpr std::size_t kIpv4HeaderLen = 20;  // of every merged packet: no options
constexpr std::size_t kTcpChecksumAt = 16;  // within the TCP header

// The checksum field's value over `bytes` (its own field zero or included).
std::uint16_t checksum_of(std::span<const std::uint8_t> bytes) {
  return static_cast<std::uint16_t>(~Checksum().add(bytes).folded());
}

// Completes a checksum the kernel left partial: the field at `start` +
// `offset` holds the pseudo-header sum, and the checksum covers everything
// from `start`. As the kernel's own software fallback does, a result of zero
// is sent as 0xffff.
void complete_partial(std::span<std::uint8_t> p, std::size_t start, std::size_t offset) {
  if (start > p.size() || p.size() - start < offset + 2) return;
  const std::uint16_t sum = checksum_of(p.subspan(start));
  store_be<std::uint16_t>(p.data() + start + offset, sum == 0 ? 0xffff : sum);
}

// A TCP/IPv4 packet that may be merged with its neighbours.
struct Segment {
  const std::uint8_t* p = nullptr;
  std::size_t size = 0;
  std::size_t tcp_len = 0;  // header
  std::size_t payload = 0;
  std::uint32_t seq = 0;
  std::uint16_t id = 0;
  std::uint8_t flags = 0;
};

std::optional<Segment> mergeable(const IpPacket& packet) {
  const std::uint8_t* p = packet.data();
  const std::size_t size = packet.size();
  if (size < kIpv4HeaderLen + 20 || p[0] != 0x45 || p[9] != kProtoTcp) return std::nullopt;
  if (load_be<std::uint16_t>(p + 2) != size) return std::nullopt;
  if ((load_be<std::uint16_t>(p + 6) & 0xbfff) != 0) return std::nullopt;  // a fragment: MF or an offset
  const std::size_t tcp_len = std::size_t{p[32]} / 16 * 4;
  if (tcp_len < 20 || kIpv4HeaderLen + tcp_len >= size) return std::nullopt;  // no payload
  const std::uint8_t flags = p[33];
  if (flags & (kTcpSyn | kTcpRst | kTcpUrg | kTcpFin | kTcpCwr)) return std::nullopt;
  return Segment{.p = p,
                 .size = size,
                 .tcp_len = tcp_len,
                 .payload = size - kIpv4HeaderLen - tcp_len,
                 .seq = load_be<std::uint32_t>(p + 24),
                 .id = load_be<std::uint16_t>(p + 4),
                 .flags = flags};
}

// Everything but total length, identification, checksums, sequence number
// and PSH is the same.
bool same_headers(const Segment& a, const Segment& b) {
  if (a.tcp_len != b.tcp_len || a.p[1] != b.p[1] || a.p[6] != b.p[6] || a.p[8] != b.p[8]) return false;
  if (std::memcmp(a.p + 12, b.p + 12, 12) != 0) return false;                       // addresses, ports
  if (std::memcmp(a.p + 28, b.p + 28, 4) != 0 || a.p[32] != b.p[32]) return false;  // ack, data offset
  if (((a.flags ^ b.flags) & ~kTcpPsh) != 0) return false;
  if (std::memcmp(a.p + 34, b.p + 34, 2) != 0 || std::memcmp(a.p + 38, b.p + 38, 2) != 0) return false;
  return std::memcmp(a.p + 40, b.p + 40, a.tcp_len - 20) == 0;  // options
}

// What the kernel would check before taking the packet alone.
bool checksums_hold(const Segment& s) {
  const std::span<const std::uint8_t> ip(s.p, kIpv4HeaderLen);
  if (Checksum().add(ip).folded() != 0xffff) return false;
  Checksum tcp;
  tcp.add_pseudo_header(ip, s.size - kIpv4HeaderLen).add(std::span(s.p + kIpv4HeaderLen, s.size - kIpv4HeaderLen));
  return tcp.folded() == 0xffff;
}

}  // namespace

Checksum& Checksum::add(std::span<const std::uint8_t> bytes) {
  // Native-order words: the sum of byte-swapped words is the byte-swapped
  // sum, put right in folded().
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  // 32-bit halves into 64-bit sums that cannot overflow (packets are far
  // below 2^32 words); four of them, so that the additions overlap.
  std::uint64_t sums[4] = {};
  for (; n >= 32; p += 32, n -= 32) {
    for (int i = 0; i < 4; ++i) {
      std::uint64_t w;
      std::memcpy(&w, p + 8 * i, 8);
      sums[i] += (w & 0xffffffff) + (w >> 32);
    }
  }
  std::uint64_t sum = sums[0] + sums[1] + sums[2] + sums[3];
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    sum += (w & 0xffffffff) + (w >> 32);
  }
  if (n > 0) {
    // The last bytes as one word padded with zeros: an odd byte pairs with
    // a zero, as the checksum's definition asks.
    std::uint64_t w = 0;
    std::memcpy(&w, p, n);
    sum += (w & 0xffffffff) + (w >> 32);
  }
  sum_ += sum;
  return *this;
}

Checksum& Checksum::add_pseudo_header(std::span<const std::uint8_t> ipv4_header, std::size_t length) {
  std::uint8_t pseudo[12] = {};
  std::memcpy(pseudo, ipv4_header.data() + 12, 8);
  pseudo[9] = ipv4_header[9];
  store_be<std::uint16_t>(pseudo + 10, static_cast<std::uint16_t>(length));
  return add(pseudo);
}

std::uint16_t Checksum::folded() const {
  std::uint64_t s = sum_;
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  const auto v = static_cast<std::uint16_t>(s);
  if constexpr (std::endian::native == std::endian::little) return static_cast<std::uint16_t>(v << 8 | v >> 8);
  return v;
}

OffloadReader::OffloadReader() : frame_(kVnetHeaderSize + kMaxOffloadPacket + 1) {}

void OffloadReader::take(std::size_t n) {
  remaining_ = 0;
  segmenting_ = false;
  // An empty packet is no packet: a read of 0 bytes is the end of the file.
  if (n <= kVnetHeaderSize || n > kVnetHeaderSize + kMaxOffloadPacket) return;
  VnetHeader h;
  std::memcpy(&h, frame_.data(), sizeof h);
  packet_ = std::span(frame_.data() + kVnetHeaderSize, n - kVnetHeaderSize);
  switch (h.gso_type & ~kVnetGsoEcn) {
    case kVnetGsoNone:
      if (h.flags & kVnetNeedsCsum) complete_partial(packet_, h.csum_start, h.csum_offset);
      remaining_ = 1;
      return;
    case kVnetGsoTcpv4: start_segmentation(h.gso_size); return;
    default: return;  // never offered to the kernel
  }
}

void OffloadReader::start_segmentation(std::uint16_t gso_size) {
  const std::span<const std::uint8_t> p = packet_;
  if (gso_size == 0 || p.size() < 20 || p[0] >> 4 != 4 || p[9] != kProtoTcp) return;
  ip_len_ = std::size_t{p[0] & 0x0fu} * 4;
  if (ip_len_ < 20 || p.size() < ip_len_ + 20 || (load_be<std::uint16_t>(p.data() + 6) & 0x3fff) != 0) return;
  const std::size_t tcp_len = std::size_t{p[ip_len_ + 12]} / 16 * 4;
  if (tcp_len < 20 || p.size() < ip_len_ + tcp_len) return;
  header_len_ = ip_len_ + tcp_len;
  segment_payload_ = gso_size;
  offset_ = header_len_;
  index_ = 0;
  const std::size_t payload = p.size() - header_len_;
  remaining_ = std::max<std::size_t>(1, (payload + gso_size - 1) / gso_size);
  segmenting_ = true;
}

std::size_t OffloadReader::next(std::span<std::uint8_t> out) {
  if (!segmenting_) {
    remaining_ = 0;
    const std::size_t n = std::min(packet_.size(), out.size());
    std::memcpy(out.data(), packet_.data(), n);
    return n;
  }
  const std::size_t len = std::min(segment_payload_, packet_.size() - offset_);
  const std::size_t size = header_len_ + len;
  const bool last = --remaining_ == 0;
  const std::size_t index = index_++;
  const std::size_t offset = std::exchange(offset_, offset_ + len);
  if (out.size() < size) {  // cut short: no packet worth mending
    const std::size_t n = std::min(out.size(), header_len_);
    std::memcpy(out.data(), packet_.data(), n);
    std::memcpy(out.data() + n, packet_.data() + offset, out.size() - n);
    return out.size();
  }
  std::uint8_t* ip = out.data();
  std::memcpy(ip, packet_.data(), header_len_);
  std::memcpy(ip + header_len_, packet_.data() + offset, len);
  store_be<std::uint16_t>(ip + 2, static_cast<std::uint16_t>(size));
  store_be<std::uint16_t>(ip + 4, static_cast<std::uint16_t>(load_be<std::uint16_t>(packet_.data() + 4) + index));
  store_be<std::uint16_t>(ip + 10, 0);
  store_be<std::uint16_t>(ip + 10, checksum_of(std::span(ip, ip_len_)));
  std::uint8_t* tcp = ip + ip_len_;
  const auto first_seq = load_be<std::uint32_t>(packet_.data() + ip_len_ + 4);
  store_be<std::uint32_t>(tcp + 4, static_cast<std::uint32_t>(first_seq + index * segment_payload_));
  if (!last) tcp[13] &= static_cast<std::uint8_t>(~(kTcpFin | kTcpPsh));
  if (index > 0) tcp[13] &= static_cast<std::uint8_t>(~kTcpCwr);
  store_be<std::uint16_t>(tcp + kTcpChecksumAt, 0);
  Checksum sum;
  sum.add_pseudo_header(std::span(ip, ip_len_), size - ip_len_).add(std::span(tcp, size - ip_len_));
  store_be<std::uint16_t>(tcp + kTcpChecksumAt, static_cast<std::uint16_t>(~sum.folded()));
  return size;
}

std::vector<WriteRun> plan_writes(std::span<const IpPacket> packets) {
  std::vector<WriteRun> runs;
  for (std::size_t i = 0; i < packets.size();) {
    WriteRun run{i, 1};
    if (auto first = mergeable(packets[i])) {
      Segment last = *first;
      std::size_t total = first->size;
      bool first_holds = false;
      for (std::size_t j = i + 1; j < packets.size() && run.count < kMaxMergedSegments; ++j) {
        // PSH or a short segment ends a run.
        if ((last.flags & kTcpPsh) || last.payload != first->payload) break;
        auto next = mergeable(packets[j]);
        if (!next || !same_headers(*first, *next) || next->payload > first->payload) break;
        if (next->seq != static_cast<std::uint32_t>(last.seq + last.payload) ||
            next->id != static_cast<std::uint16_t>(last.id + 1))
          break;
        if (total + next->payload > kMaxOffloadPacket) break;
        if (!first_holds && !(first_holds = checksums_hold(*first))) break;
        if (!checksums_hold(*next)) break;
        ++run.count;
        total += next->payload;
        last = *next;
      }
    }
    runs.push_back(run);
    i += run.count;
  }
  return runs;
}

std::size_t tcp_ipv4_header_len(const IpPacket& packet) { return kIpv4HeaderLen + std::size_t{packet[32]} / 16 * 4; }

std::size_t merged_header(std::span<const IpPacket> run, std::span<std::uint8_t> out) {
  const IpPacket& first = run.front();
  const std::size_t header_len = tcp_ipv4_header_len(first);
  std::size_t total = header_len;
  for (const IpPacket& p : run) total += p.size() - header_len;
  VnetHeader h{};
  h.flags = kVnetNeedsCsum;
  h.gso_type = kVnetGsoTcpv4;
  h.hdr_len = static_cast<std::uint16_t>(header_len);
  h.gso_size = static_cast<std::uint16_t>(first.size() - header_len);
  h.csum_start = kIpv4HeaderLen;
  h.csum_offset = kTcpChecksumAt;
  std::memcpy(out.data(), &h, sizeof h);
  std::uint8_t* ip = out.data() + kVnetHeaderSize;
  std::memcpy(ip, first.data(), header_len);
  store_be<std::uint16_t>(ip + 2, static_cast<std::uint16_t>(total));
  store_be<std::uint16_t>(ip + 10, 0);
  store_be<std::uint16_t>(ip + 10, checksum_of(std::span(ip, kIpv4HeaderLen)));
  std::uint8_t* tcp = ip + kIpv4HeaderLen;
  tcp[13] |= run.back()[33] & kTcpPsh;
  // Partial: the pseudo-header sum, which the kernel completes per segment.
  Checksum pseudo;
  pseudo.add_pseudo_header(std::span(ip, kIpv4HeaderLen), total - kIpv4HeaderLen);
  store_be<std::uint16_t>(tcp + kTcpChecksumAt, pseudo.folded());
  return kVnetHeaderSize + header_len;
}

}  // namespace vantrel::platform
