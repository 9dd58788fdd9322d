/*
 * Each kFields case is written behind a marker byte, compared with its expected hex and read back,
 * then cut one byte short to show that a failed read takes nothing; a mixed record checks chained
 * writes and in-order reads.
 */
#include "protocol/wire.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "protocol/test/bytes_util.hpp"

namespace vantrel::protocol {
namespace {

using test::unhex;

// A field case: write and read call one width's writer and reader, wire is the expected bytes in
// hex, and value is what read must return.
struct FieldCase {
  const char* name;
  std::function<void(WireWriter&)> write;
  const char* wire;  // hex
  std::function<std::optional<std::uint64_t>(WireReader&)> read;
  std::uint64_t value;
};

// Each width, at the values where a wrong shift or byte order shows.
const FieldCase kFields[] = {
    {"u8 zero", [](WireWriter& w) { w.u8(0); }, "00", [](WireReader& r) { return r.u8(); }, 0},
    {"u8 max", [](WireWriter& w) { w.u8(0xff); }, "ff", [](WireReader& r) { return r.u8(); }, 0xff},
    {"u16", [](WireWriter& w) { w.u16(0x1234); }, "12 34", [](WireReader& r) { return r.u16(); }, 0x1234},
    {"u16 max", [](WireWriter& w) { w.u16(0xffff); }, "ff ff", [](WireReader& r) { return r.u16(); }, 0xffff},
    {"u32 both ends set", [](WireWriter& w) { w.u32(0x80000001); }, "80 00 00 01",
     [](WireReader& r) { return r.u32(); }, 0x80000001},
    {"u64", [](WireWriter& w) { w.u64(0x0102030405060708); }, "01 02 03 04 05 06 07 08",
     [](WireReader& r) { return r.u64(); }, 0x0102030405060708},
    {"u64 max", [](WireWriter& w) { w.u64(std::numeric_limits<std::uint64_t>::max()); }, "ff ff ff ff ff ff ff ff",
     [](WireReader& r) { return r.u64(); }, std::numeric_limits<std::uint64_t>::max()},
};

TEST(Wire, EachFieldIsWrittenBigEndianAndReadBack) {
  for (const FieldCase& c : kFields) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> out{0xee};  // the writer appends behind what is there
    WireWriter writer(out);
    c.write(writer);
    std::vector<std::uint8_t> want = unhex(c.wire);
    want.insert(want.begin(), 0xee);
    EXPECT_EQ(out, want);

    // Reading from behind the marker byte checks the field alone: it must be consumed exactly,
    // leaving nothing and taking its full width.
    WireReader reader{std::span(out).subspan(1)};
    EXPECT_EQ(c.read(reader), c.value);
    EXPECT_EQ(reader.left(), 0u);
    EXPECT_EQ(reader.taken(), out.size() - 1);
  }
}

// A read that finds too few bytes takes none: the reads after it see the
// same bytes.
TEST(Wire, AShortReadRefusesAndTakesNothing) {
  for (const FieldCase& c : kFields) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> full;
    WireWriter writer(full);
    c.write(writer);
    // One byte short of the field, so for the u8 cases cut is empty.
    const std::vector<std::uint8_t> cut(full.begin(), full.end() - 1);
    WireReader reader(cut);
    EXPECT_EQ(c.read(reader), std::nullopt);
    EXPECT_EQ(reader.taken(), 0u);
    const auto rest = reader.bytes(cut.size());
    ASSERT_TRUE(rest);
    // The same data pointer shows the bytes are a view of cut, still starting from its first byte.
    EXPECT_EQ(rest->data(), cut.data());
  }
  const auto three = unhex("01 02 03");
  WireReader reader(three);
  EXPECT_EQ(reader.bytes(4), std::nullopt);
  EXPECT_EQ(reader.left(), 3u);
  // bytes(0) always succeeds and takes nothing; the u16 then takes 01 02, and the one byte left is
  // too few for another u16 but enough for the u8.
  ASSERT_TRUE(reader.bytes(0));
  EXPECT_EQ(reader.u16(), 0x0102);
  EXPECT_EQ(reader.u16(), std::nullopt);
  EXPECT_EQ(reader.u8(), 0x03);
  EXPECT_EQ(reader.u8(), std::nullopt);
}

TEST(Wire, ARecordOfMixedFieldsRoundTrips) {
  std::vector<std::uint8_t> out;
  const auto key = unhex("a0 a1 a2");
  // 1700000000 is 0x6553f100, giving 00 00 00 00 65 53 f1 00, and 24 is 0x18; text writes no
  // length, so the record carries its own u16 5.
  WireWriter(out).u16(5).text("alice").u64(1700000000).bytes(key).u8(24);
  EXPECT_EQ(out, unhex("00 05 61 6c 69 63 65 00 00 00 00 65 53 f1 00 a0 a1 a2 18"));

  WireReader in(out);
  const auto n = in.u16();
  ASSERT_EQ(n, 5);
  const auto name = in.bytes(*n);
  ASSERT_TRUE(name);
  EXPECT_EQ(std::string(name->begin(), name->end()), "alice");
  EXPECT_EQ(in.u64(), 1700000000u);
  const auto k = in.bytes(3);
  ASSERT_TRUE(k);
  EXPECT_EQ(std::vector<std::uint8_t>(k->begin(), k->end()), key);
  EXPECT_EQ(in.u8(), 24);
  EXPECT_EQ(in.left(), 0u);
}

}  // namespace
}  // namespace vantrel::protocol
