// Segmentation of what an offloading TUN interface reads and merging of what
// it writes, on packets built here; checksums are checked by a plain
// reference sum of 16-bit words.
#include "platform/src/tun/offload.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

namespace vantrel::platform {
namespace {

using Buf = std::vector<std::uint8_t>;

constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kPsh = 0x08, kAck = 0x10, kCwr = 0x80;

std::uint16_t get16(const Buf& b, std::size_t at) { return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]); }
std::uint32_t get32(const Buf& b, std::size_t at) { return std::uint32_t{get16(b, at)} << 16 | get16(b, at + 2); }
void set16(Buf& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}
void set32(Buf& b, std::size_t at, std::uint32_t v) {
  set16(b, at, v >> 16);
  set16(b, at + 2, v & 0xffff);
}

// The reference: RFC 1071's sum of big-endian 16-bit words, end-around carry.
std::uint32_t ref_sum(const Buf& b, std::size_t from, std::size_t to, std::uint32_t sum = 0) {
  for (std::size_t i = from; i < to; i += 2) {
    sum += static_cast<std::uint32_t>(b[i] << 8 | (i + 1 < to ? b[i + 1] : 0));
    sum = (sum & 0xffff) + (sum >> 16);
  }
  return sum;
}
std::uint32_t ref_pseudo(const Buf& ip, std::size_t length) {
  std::uint32_t sum = ref_sum(ip, 12, 20);
  sum += ip[9] + static_cast<std::uint32_t>(length);
  return (sum & 0xffff) + (sum >> 16);
}
bool ip_checksum_holds(const Buf& p) { return ref_sum(p, 0, std::size_t{p[0] & 0x0fu} * 4) == 0xffff; }
// A transport checksum over everything after the IP header.
bool transport_checksum_holds(const Buf& p) {
  const std::size_t ihl = std::size_t{p[0] & 0x0fu} * 4;
  return ref_sum(p, ihl, p.size(), ref_pseudo(p, p.size() - ihl)) == 0xffff;
}
void fill_checksums(Buf& p) {
  const std::size_t ihl = std::size_t{p[0] & 0x0fu} * 4;
  set16(p, 10, 0);
  set16(p, 10, ~ref_sum(p, 0, ihl) & 0xffff);
  const std::size_t at = ihl + (p[9] == 6 ? 16 : 6);
  set16(p, at, 0);
  set16(p, at, ~ref_sum(p, ihl, p.size(), ref_pseudo(p, p.size() - ihl)) & 0xffff);
}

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
Buf tcp_packet(const TcpSpec& s, std::size_t payload) {
  const std::size_t ihl = 20 + s.ip_options, thl = 20 + s.tcp_options;
  Buf p(ihl + thl + payload, 0);
  p[0] = static_cast<std::uint8_t>(0x40 | ihl / 4);
  p[1] = 0x02;  // ECT(0)
  set16(p, 2, static_cast<std::uint32_t>(p.size()));
  set16(p, 4, s.id);
  set16(p, 6, 0x4000);
  p[8] = 64;
  p[9] = 6;
  const std::uint8_t addrs[8] = {10, 8, 0, 1, 10, 8, 0, 2};
  std::memcpy(p.data() + 12, addrs, 8);
  for (std::size_t i = 20; i < ihl; ++i) p[i] = 1;  // NOP options
  set16(p, ihl, s.sport);
  set16(p, ihl + 2, 5201);
  set32(p, ihl + 4, s.seq);
  set32(p, ihl + 8, s.ack);
  p[ihl + 12] = static_cast<std::uint8_t>(thl / 4 << 4);
  p[ihl + 13] = s.flags;
  set16(p, ihl + 14, s.window);
  for (std::size_t i = 0; i < s.tcp_options; ++i) p[ihl + 20 + i] = static_cast<std::uint8_t>(i % 3 == 0 ? 1 : 8 + i);
  for (std::size_t i = 0; i < payload; ++i) p[ihl + thl + i] = static_cast<std::uint8_t>((s.seq + i) * 7);
  fill_checksums(p);
  return p;
}

Buf frame(const VnetHeader& h, const Buf& packet) {
  Buf f(sizeof h + packet.size());
  std::memcpy(f.data(), &h, sizeof h);
  std::copy(packet.begin(), packet.end(), f.begin() + sizeof h);
  return f;
}

VnetHeader gso_header(std::uint16_t gso_size, std::size_t csum_start) {
  VnetHeader h{};
  h.flags = kVnetNeedsCsum;
  h.gso_type = kVnetGsoTcpv4;
  h.gso_size = gso_size;
  h.csum_start = static_cast<std::uint16_t>(csum_start);
  h.csum_offset = 16;
  return h;
}

// Every packet the reader makes of `f`, each read into `room` bytes.
std::vector<Buf> read_all(OffloadReader& reader, const Buf& f, std::size_t room = 1500) {
  std::memcpy(reader.frame_buffer().data(), f.data(), f.size());
  reader.take(f.size());
  std::vector<Buf> out;
  while (reader.pending() && out.size() < 1000) {
    Buf b(room);
    b.resize(reader.next(b));
    out.push_back(std::move(b));
  }
  return out;
}

struct SegmentCase {
  std::string name;
  TcpSpec spec;
  std::size_t payload;
  std::uint16_t mss;
  std::vector<std::size_t> sizes;  // payload of each segment
};
void PrintTo(const SegmentCase& c, std::ostream* os) { *os << c.name; }

class SegmentationTest : public ::testing::TestWithParam<SegmentCase> {};

// Each segment is what the kernel would have sent: the right slice of the
// payload behind the original headers, length, identification and sequence
// number counted on, FIN and PSH on the last only, CWR on the first only,
// both checksums right (the super-packet's own TCP checksum is only partial).
TEST_P(SegmentationTest, SegmentsAreTheKernelsOwn) {
  const SegmentCase& c = GetParam();
  Buf big = tcp_packet(c.spec, c.payload);
  const std::size_t ihl = 20 + c.spec.ip_options, hl = ihl + 20 + c.spec.tcp_options;
  set16(big, ihl + 16, 0xbeef);  // partial, not to be trusted
  OffloadReader reader;
  const auto segs = read_all(reader, frame(gso_header(c.mss, ihl), big));
  ASSERT_EQ(segs.size(), c.sizes.size());
  std::size_t offset = 0;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    SCOPED_TRACE(i);
    const Buf& s = segs[i];
    ASSERT_EQ(s.size(), hl + c.sizes[i]);
    EXPECT_EQ(get16(s, 2), s.size());
    EXPECT_EQ(get16(s, 4), static_cast<std::uint16_t>(c.spec.id + i));
    EXPECT_EQ(get32(s, ihl + 4), static_cast<std::uint32_t>(c.spec.seq + offset));
    const bool last = i + 1 == segs.size();
    std::uint8_t flags = c.spec.flags;
    if (!last) flags &= static_cast<std::uint8_t>(~(kFin | kPsh));
    if (i > 0) flags &= static_cast<std::uint8_t>(~kCwr);
    EXPECT_EQ(s[ihl + 13], flags);
    EXPECT_TRUE(ip_checksum_holds(s));
    EXPECT_TRUE(transport_checksum_holds(s));
    // Everything else in the headers is the original's.
    Buf expect(big.begin(), big.begin() + static_cast<long>(hl));
    for (std::size_t at : {2u, 3u, 4u, 5u, 10u, 11u}) expect[at] = s[at];
    for (std::size_t at : {4u, 5u, 6u, 7u, 13u, 16u, 17u}) expect[ihl + at] = s[ihl + at];
    EXPECT_TRUE(std::equal(expect.begin(), expect.end(), s.begin()));
    EXPECT_TRUE(std::equal(s.begin() + static_cast<long>(hl), s.end(), big.begin() + static_cast<long>(hl + offset)));
    offset += c.sizes[i];
  }
  EXPECT_EQ(offset, c.payload);
}

// `n` segments of `size` bytes and a last one of `last` bytes.
std::vector<std::size_t> sizes(std::size_t n, std::size_t size, std::size_t last) {
  std::vector<std::size_t> out(n, size);
  out.push_back(last);
  return out;
}

const SegmentCase kSegmentCases[] = {
    {"ExactMultiple", {}, 3 * 1360, 1360, {1360, 1360, 1360}},
    {"ShortLast", {}, 2 * 1360 + 100, 1360, {1360, 1360, 100}},
    {"OddShortLast", {}, 1348 + 1, 1348, {1348, 1}},
    {"OneSegment", {}, 700, 1360, {700}},
    {"HeadersOnly", {.flags = kAck | kFin}, 0, 1360, {0}},
    {"FinPshCwr", {.flags = kAck | kPsh | kFin | kCwr}, 3 * 1000, 1000, {1000, 1000, 1000}},
    {"IdAndSequenceWrap", {.id = 0xfffe, .seq = 0xfffffc00}, 4 * 512, 512, {512, 512, 512, 512}},
    {"IpAndTcpOptions", {.ip_options = 8, .tcp_options = 12}, 2 * 1320 + 7, 1320, {1320, 1320, 7}},
    {"LargestPacket", {}, 65535 - 40, 1448, sizes(45, 1448, 65535 - 40 - 45 * 1448)},
};

INSTANTIATE_TEST_SUITE_P(Cases, SegmentationTest, ::testing::ValuesIn(kSegmentCases),
                         [](const auto& info) { return info.param.name; });

struct DropCase {
  std::string name;
  Buf frame;
};
void PrintTo(const DropCase& c, std::ostream* os) { *os << c.name; }

class OffloadReaderDropTest : public ::testing::TestWithParam<DropCase> {};

TEST_P(OffloadReaderDropTest, FramesThatHoldNoPacketAreDropped) {
  OffloadReader reader;
  EXPECT_TRUE(read_all(reader, GetParam().frame).empty());
}

Buf with_byte(Buf b, std::size_t at, std::uint8_t v) {
  b[at] = v;
  return b;
}

// A TCP packet cut inside its TCP header.
Buf truncated_tcp() {
  Buf p = tcp_packet({}, 0);
  p.resize(30);
  return p;
}

VnetHeader udp_gso_header() {
  VnetHeader h = gso_header(1000, 20);
  h.gso_type = kVnetGsoUdp;
  return h;
}

const DropCase kDropCases[] = {
    {"ShorterThanTheHeader", Buf(6, 0)},
    {"HeaderAlone", Buf(kVnetHeaderSize, 0)},
    {"ZeroSegmentSize", frame(gso_header(0, 20), tcp_packet({}, 3000))},
    {"NotTcp", frame(gso_header(1000, 20), with_byte(tcp_packet({}, 3000), 9, 17))},
    {"NotIpv4", frame(gso_header(1000, 20), with_byte(tcp_packet({}, 3000), 0, 0x65))},
    {"Fragment", frame(gso_header(1000, 20), with_byte(tcp_packet({}, 3000), 6, 0x20))},
    {"TcpHeaderBeyondThePacket", frame(gso_header(1000, 20), truncated_tcp())},
    {"UdpSegmentation", frame(udp_gso_header(), tcp_packet({}, 3000))},
};

INSTANTIATE_TEST_SUITE_P(Cases, OffloadReaderDropTest, ::testing::ValuesIn(kDropCases),
                         [](const auto& info) { return info.param.name; });

// A UDP datagram whose checksum field holds the pseudo-header sum only.
Buf partial_udp(const Buf& payload) {
  Buf p(28 + payload.size(), 0);
  p[0] = 0x45;
  set16(p, 2, static_cast<std::uint32_t>(p.size()));
  p[8] = 64;
  p[9] = 17;
  const std::uint8_t addrs[8] = {10, 8, 0, 2, 10, 8, 0, 1};
  std::memcpy(p.data() + 12, addrs, 8);
  set16(p, 20, 5353);
  set16(p, 22, 53);
  set16(p, 24, static_cast<std::uint32_t>(8 + payload.size()));
  std::copy(payload.begin(), payload.end(), p.begin() + 28);
  set16(p, 10, ~ref_sum(p, 0, 20) & 0xffff);
  set16(p, 26, ref_pseudo(p, 8 + payload.size()));
  return p;
}

VnetHeader partial_header(std::size_t start, std::size_t offset) {
  VnetHeader h{};
  h.flags = kVnetNeedsCsum;
  h.csum_start = static_cast<std::uint16_t>(start);
  h.csum_offset = static_cast<std::uint16_t>(offset);
  return h;
}

// Every length from empty to past two of the wide loop's blocks, so each
// tail (odd, 2, 4 and 6 bytes after the 8-byte words) is summed, at every
// start offset that is even.
TEST(ChecksumTest, SumsAsTheReferenceForEveryLengthAndTail) {
  Buf bytes(80);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
  for (std::size_t from = 0; from < 8; from += 2) {
    for (std::size_t to = from; to <= bytes.size(); ++to) {
      std::uint32_t want = ref_sum(bytes, from, to);
      if (want == 0 && to > from) want = 0xffff;  // the two zeros of one's complement
      std::uint16_t got = Checksum().add(std::span(bytes).subspan(from, to - from)).folded();
      if (got == 0 && to > from) got = 0xffff;
      EXPECT_EQ(got, want) << "bytes " << from << " to " << to;
    }
  }
}

TEST(OffloadReaderTest, PartialChecksumIsCompleted) {
  for (const Buf& payload : {Buf{}, Buf{1}, Buf{1, 2, 3, 4, 5, 6, 7, 8, 9}, Buf(1372, 0xa5)}) {
    SCOPED_TRACE(payload.size());
    const Buf p = partial_udp(payload);
    OffloadReader reader;
    const auto out = read_all(reader, frame(partial_header(20, 6), p));
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0].size(), p.size());
    EXPECT_TRUE(transport_checksum_holds(out[0]));
    EXPECT_TRUE(std::equal(p.begin(), p.begin() + 26, out[0].begin()));
    EXPECT_TRUE(std::equal(p.begin() + 28, p.end(), out[0].begin() + 28));
  }
}

// A sum that comes out as zero is sent as 0xffff, as the kernel does.
TEST(OffloadReaderTest, ZeroChecksumIsSentAsAllOnes) {
  Buf p = partial_udp(Buf{0, 0});
  // Choose the last payload word so that the whole sum folds to 0xffff.
  const std::uint32_t rest = ref_sum(p, 20, p.size(), 0);
  set16(p, 28, 0xffff - rest);
  OffloadReader reader;
  const auto out = read_all(reader, frame(partial_header(20, 6), p));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(get16(out[0], 26), 0xffff);
}

TEST(OffloadReaderTest, PlainPacketsPassAsTheyAreAndLargeOnesAreCutShort) {
  const Buf p = tcp_packet({}, 1000);
  OffloadReader reader;
  EXPECT_EQ(read_all(reader, frame(VnetHeader{}, p)), std::vector<Buf>{p});
  const auto cut = read_all(reader, frame(VnetHeader{}, p), 100);
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0], Buf(p.begin(), p.begin() + 100));
}

// --- Writing ---

std::vector<IpPacket> packets_of(const std::vector<Buf>& bufs) {
  std::vector<IpPacket> out;
  for (const Buf& b : bufs) out.push_back(Bytes::copy_of(b));
  return out;
}

// `n` consecutive segments of one flow, as the kernel's segmentation makes
// them; the last has `last_payload` bytes and PSH unless `open`.
std::vector<Buf> flow(std::size_t n, std::size_t mss, std::size_t last_payload, TcpSpec spec = {}, bool open = false) {
  std::vector<Buf> out;
  for (std::size_t i = 0; i < n; ++i) {
    TcpSpec s = spec;
    s.id = static_cast<std::uint16_t>(spec.id + i);
    s.seq = static_cast<std::uint32_t>(spec.seq + i * mss);
    if (i + 1 == n && !open) s.flags |= kPsh;
    out.push_back(tcp_packet(s, i + 1 == n ? last_payload : mss));
  }
  return out;
}

struct PlanCase {
  std::string name;
  std::vector<Buf> packets;
  std::vector<WriteRun> runs;
};
void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.name; }

class PlanWritesTest : public ::testing::TestWithParam<PlanCase> {};

TEST_P(PlanWritesTest, MergesConsecutiveSegmentsOfOneFlowOnly) {
  EXPECT_EQ(plan_writes(packets_of(GetParam().packets)), GetParam().runs);
}

template <class F>
std::vector<Buf> changed(std::vector<Buf> packets, std::size_t i, F&& change) {
  change(packets[i]);
  return packets;
}
std::vector<Buf> joined(std::vector<Buf> a, const std::vector<Buf>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
std::vector<Buf> interleaved(const std::vector<Buf>& a, const std::vector<Buf>& b) {
  std::vector<Buf> out;
  for (std::size_t i = 0; i < a.size(); ++i) out.insert(out.end(), {a[i], b[i]});
  return out;
}

// changed(), with both checksums made right again.
template <class F>
std::vector<Buf> rewritten(std::vector<Buf> packets, std::size_t i, F&& change) {
  change(packets[i]);
  fill_checksums(packets[i]);
  return packets;
}

const PlanCase kPlanCases[] = {
    {"OneFlowWithShortLast", flow(5, 1360, 200), {{0, 5}}},
    {"OneFlowAllFull", flow(4, 1360, 1360), {{0, 4}}},
    {"TwoRunsOfOneFlow",
     joined(flow(2, 1000, 1000, {}, true), flow(2, 1000, 1000, {.id = 0x1236, .seq = 3000})),
     {{0, 4}}},
    {"Alone", flow(1, 1360, 1360), {{0, 1}}},
    {"TimestampOptions", flow(3, 1348, 1348, {.tcp_options = 12}), {{0, 3}}},
    {"PshEndsARun", rewritten(flow(5, 1000, 1000), 1, [](Buf& p) { p[33] |= kPsh; }), {{0, 2}, {2, 3}}},
    {"ShortSegmentEndsARun",
     joined(flow(2, 1000, 500, {}, true), flow(2, 1000, 1000, {.id = 0x1236, .seq = 2500})),
     {{0, 2}, {2, 2}}},
    {"LargerAfterTheFirst",
     changed(flow(3, 1000, 1000), 2,
             [](Buf& p) { p = tcp_packet({.id = 0x1236, .seq = 3000, .flags = kAck | kPsh}, 1001); }),
     {{0, 2}, {2, 1}}},
    {"SequenceGap",
     joined(flow(2, 1000, 1000, {}, true), flow(2, 1000, 1000, {.id = 0x1236, .seq = 3001})),
     {{0, 2}, {2, 2}}},
    {"IdentificationGap",
     joined(flow(2, 1000, 1000, {}, true), flow(2, 1000, 1000, {.id = 0x1237, .seq = 3000})),
     {{0, 2}, {2, 2}}},
    {"TwoFlowsInterleaved",
     interleaved(flow(3, 1000, 1000), flow(3, 1000, 1000, {.sport = 40001})),
     {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}}},
    {"AnotherAck", rewritten(flow(3, 1000, 1000), 2, [](Buf& p) { set32(p, 28, 78); }), {{0, 2}, {2, 1}}},
    {"AnotherWindow", rewritten(flow(3, 1000, 1000), 1, [](Buf& p) { set16(p, 34, 501); }), {{0, 1}, {1, 1}, {2, 1}}},
    {"AnotherTtl", rewritten(flow(3, 1000, 1000), 1, [](Buf& p) { p[8] = 63; }), {{0, 1}, {1, 1}, {2, 1}}},
    {"BadTcpChecksumInTheMiddle",
     changed(flow(5, 1000, 1000), 2, [](Buf& p) { p[60] ^= 1; }),
     {{0, 2}, {2, 1}, {3, 2}}},
    {"BadIpChecksumFirst", changed(flow(4, 1000, 1000), 0, [](Buf& p) { p[10] ^= 1; }), {{0, 1}, {1, 3}}},
    {"PureAcks", {tcp_packet({}, 0), tcp_packet({.id = 0x1235}, 0)}, {{0, 1}, {1, 1}}},
    {"SynFinRstUrgCwr",
     {tcp_packet({.flags = kSyn}, 100), tcp_packet({.id = 0x1235, .seq = 1100, .flags = kAck | kFin}, 100),
      tcp_packet({.id = 0x1236, .seq = 1200, .flags = kAck | 0x04}, 100),
      tcp_packet({.id = 0x1237, .seq = 1300, .flags = kAck | 0x20}, 100),
      tcp_packet({.id = 0x1238, .seq = 1400, .flags = kAck | kCwr}, 100)},
     {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}}},
    {"IpOptions", flow(3, 1000, 1000, {.ip_options = 4}), {{0, 1}, {1, 1}, {2, 1}}},
    {"Fragments", rewritten(flow(3, 1000, 1000), 1, [](Buf& p) { p[6] |= 0x20; }), {{0, 1}, {1, 1}, {2, 1}}},
    {"UpToTheSegmentLimit", flow(kMaxMergedSegments + 6, 100, 100), {{0, kMaxMergedSegments}, {kMaxMergedSegments, 6}}},
    {"UpToTheLengthLimit", flow(50, 1400, 1400), {{0, 46}, {46, 4}}},
};

INSTANTIATE_TEST_SUITE_P(Cases, PlanWritesTest, ::testing::ValuesIn(kPlanCases),
                         [](const auto& info) { return info.param.name; });

// Merging and then segmenting gives back the very segments merged: the
// header asks for exactly what the kernel's segmentation undoes.
TEST(MergedHeaderTest, SegmentingAMergedRunGivesItsSegmentsBack) {
  for (const TcpSpec& spec : {TcpSpec{}, TcpSpec{.tcp_options = 12, .id = 0xffff, .seq = 0xfffff000}}) {
    const std::vector<Buf> segs = flow(7, 1348, 999, spec);
    const std::vector<IpPacket> packets = packets_of(segs);
    ASSERT_EQ(plan_writes(packets), (std::vector<WriteRun>{{0, 7}}));
    Buf merged(kVnetHeaderSize + 120);
    merged.resize(merged_header(packets, merged));
    const std::size_t hl = tcp_ipv4_header_len(packets[0]);
    ASSERT_EQ(merged.size(), kVnetHeaderSize + hl);

    VnetHeader h;
    std::memcpy(&h, merged.data(), sizeof h);
    EXPECT_EQ(h.flags, kVnetNeedsCsum);
    EXPECT_EQ(h.gso_type, kVnetGsoTcpv4);
    EXPECT_EQ(h.hdr_len, hl);
    EXPECT_EQ(h.gso_size, 1348);
    EXPECT_EQ(h.csum_start, 20);
    EXPECT_EQ(h.csum_offset, 16);
    for (const Buf& s : segs) merged.insert(merged.end(), s.begin() + static_cast<long>(hl), s.end());
    const Buf ip(merged.begin() + kVnetHeaderSize, merged.end());
    EXPECT_EQ(get16(ip, 2), ip.size());
    EXPECT_TRUE(ip_checksum_holds(ip));
    EXPECT_EQ(ip[33] & kPsh, kPsh) << "the last segment's PSH";
    EXPECT_EQ(get16(ip, 36), ref_pseudo(ip, ip.size() - 20)) << "the pseudo-header sum, for the kernel to complete";

    OffloadReader reader;
    EXPECT_EQ(read_all(reader, merged), segs);
  }
}

}  // namespace
}  // namespace vantrel::platform
