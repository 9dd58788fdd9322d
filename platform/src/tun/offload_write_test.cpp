// Merging of what an offloading TUN interface writes, on packets built here:
// which consecutive packets plan_writes() hands over as one, and the header
// in front of them.
#include "platform/src/tun/offload.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "platform/src/tun/test/offload_packets.hpp"

namespace vantrel::platform {
namespace {

using namespace offload_test;

std::vector<IpPacket> packets_of(const std::vector<Buf>& bufs) {
  std::vector<IpPacket> out;
  for (const Buf& b : bufs) out.push_back(Bytes::copy_of(b));
  return out;
}

// `n` consecutive segments of one flow, as the kernel's segmentation makes
// them; the last has `last_payload` bytes and PSH unless `open`.
std::vector<Buf> flow(std::size_t n, std::size_t mss, std::size_t last_payload, TcpFields spec = {},
                      bool open = false) {
  std::vector<Buf> out;
  for (std::size_t i = 0; i < n; ++i) {
    TcpFields s = spec;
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

// The first `n` bytes of `p` as a packet of their own: total length and IP
// header checksum made right.
Buf cut_short(Buf p, std::size_t n) {
  p.resize(n);
  set16(p, 2, static_cast<std::uint32_t>(n));
  set16(p, 10, 0);
  set16(p, 10, ~ref_sum(p, 0, 20) & 0xffff);
  return p;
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
    {"TimestampOptions", flow(3, 1348, 1348, {.options = kTimestampOptions}), {{0, 3}}},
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
    {"BadTcpChecksumFirst", changed(flow(4, 1000, 1000), 0, [](Buf& p) { p[60] ^= 1; }), {{0, 1}, {1, 3}}},
    {"BadIpChecksumInTheMiddle", changed(flow(5, 1000, 1000), 2, [](Buf& p) { p[10] ^= 1; }), {{0, 2}, {2, 1}, {3, 2}}},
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
    // 40 header bytes and 46 * 1400 + 1095 payload bytes: 65,535.
    {"ExactlyTheLengthLimit", flow(47, 1400, 1095), {{0, 47}}},
    {"OneByteOverTheLengthLimit", flow(47, 1400, 1096), {{0, 46}, {46, 1}}},
    {"IdentificationAndSequenceWrap", flow(4, 1000, 1000, {.id = 0xfffe, .seq = 0xfffffc00}), {{0, 4}}},
    // Too short to hold the TCP header's data offset and flags, which are
    // never read (a read past the packet that the sanitizer build sees).
    {"ShorterThanTheHeaders",
     {tcp_packet({}, 1000), cut_short(tcp_packet({.id = 0x1235, .seq = 2000}, 0), 32)},
     {{0, 1}, {1, 1}}},
};

INSTANTIATE_TEST_SUITE_P(Cases, PlanWritesTest, ::testing::ValuesIn(kPlanCases),
                         [](const auto& info) { return info.param.name; });

enum class Changed { kSecond, kBoth };

// Two full segments of one flow with timestamp options, which merge as
// built; a change to the second, or to both where a change to one alone
// would already make their headers differ; both sealed again. Each row that
// splits them is decided by one guard alone.
struct PairCase {
  std::string name;
  Changed which;
  std::function<void(Buf&)> change;
  bool merges = false;
};
void PrintTo(const PairCase& c, std::ostream* os) { *os << c.name; }

class MergeGuardTest : public ::testing::TestWithParam<PairCase> {};

TEST_P(MergeGuardTest, OneChangeDecidesWhetherTwoSegmentsMerge) {
  const PairCase& c = GetParam();
  std::vector<Buf> pair = flow(2, 1000, 1000, {.options = kTimestampOptions});
  for (std::size_t i = c.which == Changed::kBoth ? 0 : 1; i < pair.size(); ++i) {
    c.change(pair[i]);
    seal_for_merge(pair[i]);
  }
  const std::vector<WriteRun> merged{{0, 2}}, split{{0, 1}, {1, 1}};
  EXPECT_EQ(plan_writes(packets_of(pair)), c.merges ? merged : split);
}

std::function<void(Buf&)> with_flag(std::uint8_t flag) {
  return [flag](Buf& p) { p[33] |= flag; };
}

const PairCase kPairCases[] = {
    {"AsBuilt", Changed::kSecond, [](Buf&) {}, true},
    // DF is only carried along: with it or without, segments merge.
    {"NeitherDontFragment", Changed::kBoth, [](Buf& p) { p[6] &= 0xbf; }, true},
    // What makes a packet mergeable at all.
    {"TotalLengthShortOfTheBuffer", Changed::kSecond,
     [](Buf& p) { set16(p, 2, static_cast<std::uint32_t>(p.size() - 1)); }},
    {"TotalLengthBeyondTheBuffer", Changed::kSecond,
     [](Buf& p) { set16(p, 2, static_cast<std::uint32_t>(p.size() + 1)); }},
    {"MoreFragments", Changed::kBoth, [](Buf& p) { p[6] |= 0x20; }},
    {"FragmentOffset", Changed::kSecond, [](Buf& p) { p[7] = 1; }},
    {"ReservedIpFlag", Changed::kBoth, [](Buf& p) { p[6] |= 0x80; }},
    {"Syn", Changed::kBoth, with_flag(kSyn)},
    {"Rst", Changed::kBoth, with_flag(kRst)},
    {"Urg", Changed::kBoth, with_flag(kUrg)},
    {"Fin", Changed::kBoth, with_flag(kFin)},
    {"Cwr", Changed::kBoth, with_flag(kCwr)},
    {"IpOptions", Changed::kSecond, [](Buf& p) { p[0] = 0x46; }},
    {"NotIpv4", Changed::kSecond, [](Buf& p) { p[0] = 0x65; }},
    {"NotTcp", Changed::kSecond, [](Buf& p) { p[9] = 17; }},
    // Its options would be compared over a length below zero (a read past
    // the packet that the sanitizer build sees).
    {"DataOffsetBelowTwenty", Changed::kBoth, [](Buf& p) { p[32] = 0x40; }},
    // Headers that must be the same.
    {"AnotherTos", Changed::kSecond, [](Buf& p) { p[1] = 0x03; }},
    {"DontFragmentOnTheFirstOnly", Changed::kSecond, [](Buf& p) { p[6] &= 0xbf; }},
    {"AnotherTtl", Changed::kSecond, [](Buf& p) { p[8] = 63; }},
    {"AnotherSourceAddress", Changed::kSecond, [](Buf& p) { p[15] ^= 1; }},
    {"AnotherDestinationAddress", Changed::kSecond, [](Buf& p) { p[19] ^= 1; }},
    {"AnotherSourcePort", Changed::kSecond, [](Buf& p) { p[21] ^= 1; }},
    {"AnotherDestinationPort", Changed::kSecond, [](Buf& p) { p[23] ^= 1; }},
    {"AnotherAck", Changed::kSecond, [](Buf& p) { p[31] ^= 1; }},
    // 36 bytes of TCP header, four payload bytes read as options: the header
    // lengths differ as well as the data offset bytes.
    {"AnotherDataOffset", Changed::kSecond, [](Buf& p) { p[32] = 0x90; }},
    {"ReservedTcpBits", Changed::kSecond, [](Buf& p) { p[32] |= 0x01; }},
    {"Ece", Changed::kSecond, with_flag(kEce)},
    {"AnotherWindow", Changed::kSecond, [](Buf& p) { p[35] ^= 1; }},
    {"UrgentPointer", Changed::kSecond, [](Buf& p) { set16(p, 38, 1); }},
    {"AnotherLastOptionByte", Changed::kSecond, [](Buf& p) { p[51] ^= 1; }},
};

INSTANTIATE_TEST_SUITE_P(Cases, MergeGuardTest, ::testing::ValuesIn(kPairCases),
                         [](const auto& info) { return info.param.name; });

// Merging and then segmenting gives back the very segments merged: the
// header asks for exactly what the kernel's segmentation undoes.
TEST(MergedHeaderTest, SegmentingAMergedRunGivesItsSegmentsBack) {
  for (const TcpFields& spec :
       {TcpFields{}, TcpFields{.options = kTimestampOptions, .id = 0xffff, .seq = 0xfffff000}}) {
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
