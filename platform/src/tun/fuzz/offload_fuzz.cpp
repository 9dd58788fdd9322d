// libFuzzer target: the TUN offloads, both ways.
//
// Writing: the input builds a batch of IP packets, mostly consecutive
// segments of one TCP/IPv4 flow, and plan_writes() cuts it into runs. A
// merged run holds only segments the kernel's own receive offload would
// merge (checksums that hold; no SYN, RST, URG, FIN or CWR), is a write the
// kernel takes as asked (its virtio-net header, IP header and segment
// sizes), and segmented as the kernel does it (OffloadReader) gives back the
// run's packets.
// Reading: the input is a frame read from the device; every packet the
// reader makes of it fits the buffer, and the segments of a TCP/IPv4
// segmentation request carry the frame's payload with headers and checksums
// that hold.
//
// Input: byte 0, bit 7 set: reading; byte 1 is a short buffer's size less
// one, the rest is the frame. Bit 7 clear: writing; bits 0-3 of byte 0 are
// the TCP option words (up to 10); bits 4, 5 and 6 keep the base header's
// fragment field, TCP flags, and version, protocol and data offset as given
// (else they are made mergeable); bytes 1-2 set the full segment's payload
// size (1 to 2048); the next 60 bytes are the base IP and TCP headers; then
// each packet is an op byte and what it asks for:
//   bits 0-2  0-3 a full segment; 4 one whose size is off by a signed byte;
//             5 a full one with a header byte set (bytes: where, value);
//             6 a full one with a byte flipped after its checksums (byte:
//             where); 7 a raw packet (bytes: length n, then n bytes)
//   bit 3     PSH
//   bit 4, 5  a gap in the sequence number, in the identification (byte)
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "common/bytes.hpp"
#include "platform/src/tun/offload.hpp"
#include "platform/src/tun/test/offload_packets.hpp"

using namespace vantrel;
using namespace vantrel::platform;
using namespace vantrel::platform::offload_test;

namespace {

// A batch long enough to cross both bounds of a run, short enough to run fast.
constexpr std::size_t kMaxPackets = 160;

void check(bool ok) {
  if (!ok) std::abort();
}

std::size_t ihl(View p) { return std::size_t{p[0] & 0x0fu} * 4; }

// The input, a byte at a time; zeros once it runs out.
class Input {
 public:
  explicit Input(View data) : data_(data) {}
  bool empty() const { return at_ == data_.size(); }
  std::uint8_t byte() { return at_ < data_.size() ? data_[at_++] : 0; }
  View bytes(std::size_t n) {
    n = std::min(n, data_.size() - at_);
    const View out = data_.subspan(at_, n);
    at_ += n;
    return out;
  }

 private:
  View data_;
  std::size_t at_ = 0;
};

std::vector<Buf> build_batch(Input& in) {
  const std::uint8_t control = in.byte();
  const std::size_t tcp_len = 20 + 4 * ((control & 0x0fu) % 11);
  const std::size_t mss = 1 + (std::size_t{in.byte()} << 8 | in.byte()) % 2048;
  Buf base(20 + tcp_len);
  const View given = in.bytes(60);
  std::copy_n(given.begin(), std::min(given.size(), base.size()), base.begin());
  if (!(control & 0x10)) {
    base[6] &= 0x40;
    base[7] = 0;
  }
  if (!(control & 0x20)) base[33] &= static_cast<std::uint8_t>(~(kFin | kSyn | kRst | kPsh | kUrg | kCwr));
  if (!(control & 0x40)) {
    base[0] = 0x45;
    base[9] = 6;
    base[32] = static_cast<std::uint8_t>(tcp_len / 4 << 4 | (base[32] & 0x0f));
  }
  std::uint32_t seq = get32(base, 24);
  std::uint16_t id = get16(base, 4);

  std::vector<Buf> batch;
  while (!in.empty() && batch.size() < kMaxPackets) {
    const std::uint8_t op = in.byte();
    const unsigned kind = op & 7u;
    if (op & 0x10) seq += in.byte();
    if (op & 0x20) id = static_cast<std::uint16_t>(id + in.byte());
    if (kind == 7) {
      const View raw = in.bytes(in.byte());
      batch.emplace_back(raw.begin(), raw.end());
      continue;
    }
    std::size_t payload = mss;
    if (kind == 4) {
      const long size = static_cast<long>(mss) + static_cast<std::int8_t>(in.byte());
      payload = static_cast<std::size_t>(std::max(0L, size));
    }
    Buf p(base.size() + payload);
    std::copy(base.begin(), base.end(), p.begin());
    for (std::size_t i = 0; i < payload; ++i) p[base.size() + i] = static_cast<std::uint8_t>((seq + i) * 7);
    set16(p, 2, static_cast<std::uint32_t>(p.size()));
    set16(p, 4, id);
    set32(p, 24, seq);
    if (op & 0x08) p[33] |= kPsh;
    if (kind == 5) {
      const std::size_t at = in.byte() % base.size();
      p[at] = in.byte();
    }
    seal_for_merge(p);
    if (kind == 6) p[in.byte() % p.size()] ^= 1;
    seq += static_cast<std::uint32_t>(payload);
    ++id;
    batch.push_back(std::move(p));
  }
  return batch;
}

// Whether `got` is `want` but that a checksum may come back as 0x0000 where
// `want` has 0xffff: the same ones'-complement value, and both hold. Like
// the kernel's segmentation, the reader writes the computed sum, which is
// never 0xffff.
bool same_packet(View got, View want) {
  if (got.size() != want.size()) return false;
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (got[i] == want[i]) continue;
    const std::size_t field = i & ~std::size_t{1};
    if ((field != 10 && field != 36) || get16(got, field) != 0 || get16(want, field) != 0xffff) return false;
  }
  return true;
}

OffloadReader& reader() {
  static OffloadReader r;
  return r;
}

// Hands `frame` to the reader as one read from the device.
void take(View frame) {
  OffloadReader& r = reader();
  frame = frame.first(std::min(frame.size(), r.frame_buffer().size()));
  std::copy(frame.begin(), frame.end(), r.frame_buffer().begin());
  r.take(frame.size());
}

// A merged run: what the kernel checks of the write, then the kernel's
// segmentation of it.
void check_merged(std::span<const IpPacket> run) {
  std::array<std::uint8_t, kVnetHeaderSize + 120> header{};
  const std::size_t header_size = merged_header(run, header);
  const std::size_t hl = tcp_ipv4_header_len(run.front());
  check(header_size == kVnetHeaderSize + hl && hl >= 40 && hl <= 80);
  VnetHeader h;
  std::memcpy(&h, header.data(), sizeof h);
  check(h.flags == kVnetNeedsCsum && h.gso_type == kVnetGsoTcpv4 && h.hdr_len == hl);
  check(h.csum_start == 20 && h.csum_offset == 16);
  check(h.gso_size > 0 && h.gso_size == run.front().size() - hl);

  Buf frame(header.begin(), header.begin() + static_cast<std::ptrdiff_t>(header_size));
  for (std::size_t i = 0; i < run.size(); ++i) {
    const IpPacket& p = run[i];
    check(p.size() > hl && p.size() - hl <= h.gso_size && (i + 1 == run.size() || p.size() - hl == h.gso_size));
    check(ip_checksum_holds(p.span()) && transport_checksum_holds(p.span()));
    check((p[33] & (kFin | kSyn | kRst | kUrg | kCwr)) == 0);
    frame.insert(frame.end(), p.begin() + hl, p.end());
  }
  const View ip = View(frame).subspan(kVnetHeaderSize);
  check(ip.size() <= kMaxOffloadPacket && get16(ip, 2) == ip.size() && ip.size() - hl > h.gso_size);
  check(ip[0] == 0x45 && ip[9] == 6 && (get16(ip, 6) & 0xbfff) == 0 && ip_checksum_holds(ip));
  check(get16(ip, 36) == ref_pseudo(ip, ip.size() - 20));  // partial: completed per segment

  take(frame);
  Buf out(kMaxOffloadPacket);
  for (const IpPacket& p : run) {
    check(reader().pending());
    check(same_packet(View(out).first(reader().next(out)), p.span()));
  }
  check(!reader().pending());
}

void check_writes(Input& in) {
  std::vector<IpPacket> packets;
  for (const Buf& b : build_batch(in)) packets.push_back(Bytes::copy_of(b));
  std::size_t next = 0;
  for (const WriteRun& run : plan_writes(packets)) {
    check(run.first == next && run.count >= 1 && run.count <= kMaxMergedSegments);
    check(run.count <= packets.size() - next);
    if (run.count > 1) check_merged(std::span(packets).subspan(run.first, run.count));
    next += run.count;
  }
  check(next == packets.size());
}

// The segments of a TCP/IPv4 segmentation request: the frame's headers with
// length, identification, sequence number and both checksums of their own,
// and its payload cut in order at `gso_size` bytes.
void check_segments(View packet, std::size_t gso_size, const std::vector<Buf>& segments) {
  const std::size_t hl = ihl(packet) + std::size_t{packet[ihl(packet) + 12]} / 16 * 4;
  std::size_t offset = hl;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const View s = segments[i];
    check(s.size() >= hl && get16(s, 2) == s.size() && get16(s, 4) == static_cast<std::uint16_t>(get16(packet, 4) + i));
    check(ip_checksum_holds(s) && transport_checksum_holds(s));
    const std::size_t at = ihl(packet) + 4;
    check(get32(s, at) == static_cast<std::uint32_t>(get32(packet, at) + i * gso_size));
    const std::size_t payload = s.size() - hl;
    check(payload == std::min(gso_size, packet.size() - offset));
    check(std::equal(s.begin() + static_cast<std::ptrdiff_t>(hl), s.end(),
                     packet.begin() + static_cast<std::ptrdiff_t>(offset)));
    offset += payload;
  }
  check(offset == packet.size());
}

// A packet read as it came: the frame's, but that a checksum left partial
// is completed: it holds with the sum its field held before (for a
// transport checksum, the pseudo-header's).
void check_completed(View packet, const VnetHeader& h, const std::vector<Buf>& got) {
  check(got.size() == 1 && got[0].size() == packet.size());
  const View p = got[0];
  const std::size_t at = std::size_t{h.csum_start} + h.csum_offset;
  const bool partial = (h.flags & kVnetNeedsCsum) && at + 2 <= p.size();
  for (std::size_t i = 0; i < p.size(); ++i) check(p[i] == packet[i] || (partial && (i == at || i == at + 1)));
  if (partial && h.csum_offset % 2 == 0) check(ref_sum(p, h.csum_start, p.size(), get16(packet, at)) == 0xffff);
}

void check_reads(View frame, std::size_t short_room) {
  if (frame.size() > reader().frame_buffer().size()) return;
  take(frame);
  std::vector<Buf> full;
  Buf out(kMaxOffloadPacket);
  while (reader().pending()) {
    const std::size_t n = reader().next(out);
    check(n <= out.size());
    full.emplace_back(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
  }
  if (!full.empty()) {
    VnetHeader h;
    std::memcpy(&h, frame.data(), sizeof h);
    const View packet = frame.subspan(kVnetHeaderSize);
    switch (h.gso_type & ~kVnetGsoEcn) {
      case kVnetGsoNone: check_completed(packet, h, full); break;
      case kVnetGsoTcpv4: check_segments(packet, h.gso_size, full); break;
      default: check(false);
    }
  }

  // The same frame read into a short buffer: the same packets, cut short.
  take(frame);
  Buf small(short_room);
  for (const Buf& packet : full) {
    check(reader().pending());
    check(reader().next(small) == std::min(packet.size(), small.size()));
  }
  check(!reader().pending());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if (data[0] & 0x80) {
    if (size >= 2) check_reads(View(data + 2, size - 2), std::size_t{data[1]} + 1);
    return 0;
  }
  Input in(View(data, size));
  check_writes(in);
  return 0;
}
