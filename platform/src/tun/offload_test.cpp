// Segmentation of what an offloading TUN interface reads, on packets built
// here; checksums are checked by a plain reference sum of 16-bit words.
#include "platform/src/tun/offload.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/src/tun/test/offload_packets.hpp"

namespace vantrel::platform {
namespace {

using namespace offload_test;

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

struct SegmentCase {
  // A constructor, not an aggregate: GCC 12 at -O3 takes the option bytes of
  // a nested aggregate table entry for uninitialised.
  SegmentCase(std::string name, TcpFields spec, std::size_t payload, std::uint16_t mss, std::vector<std::size_t> sizes)
      : name(std::move(name)), spec(std::move(spec)), payload(payload), mss(mss), sizes(std::move(sizes)) {}

  std::string name;
  TcpFields spec;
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
  const std::size_t ihl = 20 + c.spec.ip_options, hl = ihl + 20 + c.spec.options.size();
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
    {"IpAndTcpOptions", {.ip_options = 8, .options = kTimestampOptions}, 2 * 1320 + 7, 1320, {1320, 1320, 7}},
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

}  // namespace
}  // namespace vantrel::platform
