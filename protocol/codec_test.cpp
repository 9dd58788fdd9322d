/*
 * Tests the frame codec and its error texts. Table-driven single decodes check both the outcome
 * and exactly how many bytes were consumed. Further tests check that several frames come out in
 * order, that a partial frame costs one reservation or none, and that handed-out payloads survive
 * later writes and growth of the buffer. A byte-by-byte damage sweep checks what each corrupted
 * frame yields. Other tests cover round trips through encode_packet, the payload limit, type codes
 * and error formatting.
 */
#include "protocol/codec.hpp"

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/error.hpp>

#include "protocol/test/alloc_counter.hpp"
#include "protocol/test/bytes_util.hpp"
#include "protocol/test/packets.hpp"

namespace vantrel::protocol {
namespace {

using test::concat;
using test::header;
using test::ping_packet;
using test::unhex;

// Byte i is seed + 7*i modulo 256, so shifted or swapped bytes show up in comparisons.
std::vector<std::uint8_t> filled(std::size_t n, std::uint8_t seed = 0) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7);
  return v;
}

// The length field counts the type byte, hence payload size plus one.
std::vector<std::uint8_t> frame(PacketType type, const std::vector<std::uint8_t>& payload) {
  return concat({header(static_cast<std::uint32_t>(payload.size() + 1), static_cast<std::uint8_t>(type)), payload});
}

struct NoPacket {};
struct Decoded {
  PacketType type;
  std::vector<std::uint8_t> payload;
};
using Outcome = std::variant<NoPacket, Decoded, ProtocolError>;

struct DecodeCase {
  std::string name;
  std::vector<std::uint8_t> input;
  Outcome expected;
  // How many input bytes the decoder must have taken off the front, whatever the outcome.
  std::size_t consumed;
};

TEST(DecodePacket, SingleCallOutcomes) {
  // The largest frame has length 65,536 (payload plus type byte) and takes 65,540 bytes, while a
  // length of 65,537 is too large even without a body.
  const auto max_payload = filled(kMaxPayload);
  const std::vector<DecodeCase> cases = {
      {"ping", unhex("00 00 00 01 04"), Decoded{PacketType::Ping, {}}, 5},
      {"three bytes", unhex("00 00 00"), NoPacket{}, 0},
      {"empty", {}, NoPacket{}, 0},
      {"header and part of the body", unhex("00 00 00 05 03 aa bb"), NoPacket{}, 0},
      {"header only", unhex("00 00 00 02 03"), NoPacket{}, 0},
      {"largest frame", frame(PacketType::Data, max_payload), Decoded{PacketType::Data, max_payload}, 65'540},
      {"length 65537 alone", unhex("00 01 00 01"), ProtocolError::too_large(), 0},
      {"length 65537 with a body", concat({unhex("00 01 00 01 03"), filled(100)}), ProtocolError::too_large(), 0},
      {"length field all ones", unhex("ff ff ff ff"), ProtocolError::too_large(), 0},
      {"type 7", unhex("00 00 00 03 07 aa bb"), ProtocolError::invalid_packet_type(7), 5},
      {"type 0", unhex("00 00 00 03 00 aa bb"), ProtocolError::invalid_packet_type(0), 5},
      {"type 254", unhex("00 00 00 01 fe"), ProtocolError::invalid_packet_type(254), 5},
      {"length 0", unhex("00 00 00 00 00 00 00 01 04"), ProtocolError::incomplete(), 4},
      {"disconnect with payload", unhex("00 00 00 03 ff 01 02"), Decoded{PacketType::Disconnect, {1, 2}}, 7},
      {"reject followed by more", unhex("00 00 00 02 06 41 00 00"), Decoded{PacketType::Reject, {0x41}}, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecvBuffer buf;
    buf.extend(c.input);
    auto r = decode_packet(buf);
    // Dispatches on the expected alternative: NoPacket needs success without a packet, Decoded
    // needs a packet with equal type and payload, and an error needs the same ProtocolError.
    std::visit(
        [&](const auto& want) {
          using W = std::decay_t<decltype(want)>;
          if constexpr (std::is_same_v<W, NoPacket>) {
            ASSERT_TRUE(r.has_value());
            EXPECT_FALSE(r->has_value());
          } else if constexpr (std::is_same_v<W, Decoded>) {
            ASSERT_TRUE(r.has_value() && r->has_value());
            EXPECT_EQ((*r)->packet_type(), want.type);
            EXPECT_EQ(std::vector<std::uint8_t>((*r)->payload().begin(), (*r)->payload().end()), want.payload);
          } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), want);
          }
        },
        c.expected);
    // What is left is exactly the input after the consumed bytes.
    EXPECT_EQ(std::vector<std::uint8_t>(buf.data().begin(), buf.data().end()),
              std::vector<std::uint8_t>(c.input.begin() + static_cast<long>(c.consumed), c.input.end()));
  }
}

TEST(DecodePacket, TwoFramesInOneBufferComeOutOneByOne) {
  RecvBuffer buf;
  buf.extend(concat({frame(PacketType::Data, {1, 2, 3}), unhex("00 00 00 01 04")}));
  auto first = decode_packet(buf);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->packet_type(), PacketType::Data);
  EXPECT_EQ((*first)->payload(), Bytes::copy_of(std::vector<std::uint8_t>{1, 2, 3}));
  auto second = decode_packet(buf);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->packet_type(), PacketType::Ping);
  EXPECT_TRUE((*second)->payload().empty());
  // With both frames cut off, the empty buffer gives nullopt, not an error.
  auto third = decode_packet(buf);
  ASSERT_TRUE(third);
  EXPECT_FALSE(third->has_value());
}

TEST(DecodePacket, IncompleteFrameReservesRoomForItsRestOnce) {
  const auto big = frame(PacketType::Data, filled(kMaxPayload, 3));
  RecvBuffer buf(64);
  std::size_t fed = 0;
  std::optional<Packet> got;
  // Counting starts after the buffer's own 64 bytes exist, so the single allowed allocation has to
  // cover the reservation decode_packet makes when it first finds the 65,540-byte frame
  // incomplete.
  test::AllocationCount allocations;
  // Like a read loop: copy what "arrived" into the spare room, then decode.
  while (!got) {
    if (buf.spare_capacity() == 0) buf.reserve(64);
    auto room = buf.spare();
    const std::size_t n = std::min({room.size(), big.size() - fed, std::size_t{1000}});
    std::copy_n(big.begin() + static_cast<long>(fed), n, room.begin());
    buf.commit(n);
    fed += n;
    auto r = decode_packet(buf);
    ASSERT_TRUE(r);
    if (*r) got = std::move(**r);
  }
  EXPECT_EQ(allocations.count(), 1u);
  EXPECT_EQ(fed, big.size());
  EXPECT_EQ(got->payload().size(), kMaxPayload);
  EXPECT_TRUE(std::equal(got->payload().begin(), got->payload().end(), big.begin() + 5));
}

TEST(DecodePacket, PayloadSurvivesReuseAndGrowthOfTheBuffer) {
  RecvBuffer buf(16);
  // The trailing "00 00" are the first two length bytes of the Reject frame whose rest is appended
  // later from offset 2, so that frame straddles the growth.
  buf.extend(concat({frame(PacketType::Data, {10, 11, 12, 13}), unhex("00 00")}));
  auto r = decode_packet(buf);
  ASSERT_TRUE(r && *r);
  const Bytes payload = (*r)->payload();
  const std::vector<std::uint8_t> expected = {10, 11, 12, 13};

  // Writing into the spare room never touches the handed-out bytes.
  auto room = buf.spare();
  std::fill(room.begin(), room.end(), 0xEE);
  EXPECT_EQ(payload, Bytes::copy_of(expected));

  // Growing while the payload is held moves only the unconsumed bytes.
  const auto second = frame(PacketType::Reject, filled(100, 9));
  // The Reject frame is 105 bytes, far more than the 16-byte buffer holds.
  buf.extend(std::span(second).subspan(2));
  EXPECT_EQ(payload, Bytes::copy_of(expected));
  auto r2 = decode_packet(buf);
  ASSERT_TRUE(r2 && *r2);
  EXPECT_EQ((*r2)->packet_type(), PacketType::Reject);
  EXPECT_EQ((*r2)->payload(), Bytes::copy_of(filled(100, 9)));
  EXPECT_TRUE(buf.empty());
}

TEST(DecodePacket, DrainedBufferReusesItsStorageOnceNothingIsHeld) {
  RecvBuffer buf(64);
  buf.extend(frame(PacketType::Data, {1, 2, 3}));
  // Where the first frame's bytes start in storage.
  const std::uint8_t* front = buf.data().data();
  {
    auto r = decode_packet(buf);
    ASSERT_TRUE(r && *r);
    // Held: the room after the consumed frame, not the front.
    EXPECT_NE(buf.spare().data(), front);
  }
  // Leaving the scope drops the only holder of the payload, so the spare room starts at the front
  // again with all 64 bytes.
  EXPECT_EQ(buf.spare().data(), front);
  EXPECT_EQ(buf.spare_capacity(), 64u);
}

TEST(DecodePacket, PartialFrameMovesToTheFrontOfUnsharedStorage) {
  RecvBuffer buf(16);
  const auto next = frame(PacketType::Reject, {7, 8, 9, 10, 11, 12});  // 11 bytes
  // 9 bytes of Data frame and the first 6 of the Reject frame fill 15 of the 16 bytes.
  buf.extend(
      concat({frame(PacketType::Data, {1, 2, 3, 4}), std::vector<std::uint8_t>(next.begin(), next.begin() + 6)}));
  {
    auto r = decode_packet(buf);  // the Data frame; its payload is dropped at once
    ASSERT_TRUE(r && *r);
  }
  test::AllocationCount allocations;
  auto r = decode_packet(buf);  // 5 of 11 bytes missing, 1 spare: room is made by moving
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  // Once the 6 remaining bytes sit at the front of the 16-byte storage, 10 are spare, and only 5
  // are needed.
  EXPECT_GE(buf.spare_capacity(), 5u);
  buf.extend(std::span(next).subspan(6));
  r = decode_packet(buf);
  // Read before Bytes::copy_of below, which allocates for the comparison.
  const std::size_t allocated = allocations.count();
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->payload(), Bytes::copy_of(std::vector<std::uint8_t>{7, 8, 9, 10, 11, 12}));
  EXPECT_EQ(allocated, 0u);
}

// Damages each byte of a stream of frames in turn and decodes it all: frames
// before the damage are intact, damage in a payload stays inside that frame,
// and a damaged header is reported, never skipped over.
TEST(DecodePacket, DamagedStreamByteByByte) {
  // The frames take 25, 5 and 14 bytes, 44 in all, and each byte is flipped once in its low bit
  // and once in its high bit.
  const std::vector<std::vector<std::uint8_t>> frames = {
      frame(PacketType::Data, filled(20, 1)), frame(PacketType::Ping, {}), frame(PacketType::Reject, filled(9, 5))};
  const auto stream = concat({frames[0], frames[1], frames[2]});
  for (std::uint8_t mask : {std::uint8_t{0x01}, std::uint8_t{0x80}}) {
    for (std::size_t pos = 0; pos < stream.size(); ++pos) {
      SCOPED_TRACE("mask " + std::to_string(mask) + " at " + std::to_string(pos));
      auto damaged = stream;
      damaged[pos] ^= mask;
      RecvBuffer buf;
      buf.extend(damaged);
      std::size_t start = 0, k = 0;
      // Decodes every frame that ends before pos; start ends at the damaged frame's first byte and
      // k at its index.
      while (start + frames[k].size() <= pos) {  // frames before the damage
        auto r = decode_packet(buf);
        ASSERT_TRUE(r && *r);
        EXPECT_TRUE(std::equal((*r)->payload().begin(), (*r)->payload().end(), frames[k].begin() + 5));
        start += frames[k++].size();
      }
      const std::size_t off = pos - start;
      auto r = decode_packet(buf);
      if (off >= kHeaderSize) {  // in the payload: only that byte differs, the rest follows intact
        ASSERT_TRUE(r && *r);
        // The payload index is the offset minus the 5 header bytes.
        EXPECT_EQ((*r)->payload()[off - kHeaderSize], damaged[pos]);
        for (++k; k < frames.size(); ++k) {
          auto next = decode_packet(buf);
          ASSERT_TRUE(next && *next);
          EXPECT_TRUE(std::equal((*next)->payload().begin(), (*next)->payload().end(), frames[k].begin() + 5));
        }
        EXPECT_TRUE(buf.empty());
      } else if (off == kLengthFieldSize) {  // the type byte
        // A flip can still give a known code: with mask 0x01, Data 3 becomes 2 and Ping 4 becomes
        // 5, while Reject 6 becomes 7 and every 0x80 flip gives an unknown code.
        if (auto t = packet_type_from_byte(damaged[pos])) {
          ASSERT_TRUE(r && *r);
          EXPECT_EQ((*r)->packet_type(), *t);
        } else {
          ASSERT_FALSE(r);
          EXPECT_EQ(r.error(), ProtocolError::invalid_packet_type(damaged[pos]));
          // Only the damaged frame's 5 header bytes are gone.
          EXPECT_EQ(buf.size(), damaged.size() - start - kHeaderSize);
        }
      } else {  // the length field
        std::uint32_t length = 0;
        // Recomputes the damaged big-endian length. Mask 0x80 on a first length byte gives over
        // 2^31, too large, and mask 0x01 on the last byte of Ping's length 1 gives 0, Incomplete.
        for (std::size_t i = 0; i < 4; ++i) length = length << 8 | damaged[start + i];
        if (length > kMaxFrameLength || length == 0) {
          ASSERT_FALSE(r);
          EXPECT_EQ(r.error(), length == 0 ? ProtocolError::incomplete() : ProtocolError::too_large());
        } else if (start + 4 + length > damaged.size()) {
          ASSERT_TRUE(r);
          EXPECT_FALSE(r->has_value());
          EXPECT_EQ(buf.size(), damaged.size() - start);
        } else {
          // For example, 21 under mask 0x01 becomes 20, so a 19-byte payload is cut and the
          // following bytes are misread as frames.
          ASSERT_TRUE(r && *r);
          EXPECT_EQ((*r)->payload().size(), length - 1);
        }
      }
    }
  }
}

TEST(EncodePacket, FramesEveryTypeForTheDecoderWithOneAllocation) {
  for (PacketType type : {PacketType::ClientHello, PacketType::ServerHello, PacketType::Data, PacketType::Ping,
                          PacketType::Pong, PacketType::Reject, PacketType::Disconnect}) {
    SCOPED_TRACE(debug_name(type));
    auto packet = Packet::create(type, Bytes::copy_of(filled(300)));
    ASSERT_TRUE(packet);
    std::optional<Bytes> wire;
    {
      // Scoped so that only encode_packet's allocations are counted.
      test::AllocationCount allocations;
      wire = encode_packet(*packet);
      EXPECT_EQ(allocations.count(), 1u);
    }
    // 5 header bytes plus the 300-byte payload.
    EXPECT_EQ(wire->size(), 305u);
    RecvBuffer buf;
    buf.extend(wire->span());
    auto back = decode_packet(buf);
    ASSERT_TRUE(back && *back);
    EXPECT_EQ((*back)->packet_type(), type);
    EXPECT_EQ((*back)->payload(), packet->payload());
  }
}

TEST(EncodePacket, PingIsTheFiveByteFrame) {
  EXPECT_EQ(encode_packet(ping_packet()), Bytes::copy_of(kPingFrame));
  EXPECT_EQ(std::vector<std::uint8_t>(kPingFrame.begin(), kPingFrame.end()), unhex("00 00 00 01 04"));
}

TEST(Packet, CreateEnforcesThePayloadLimit) {
  auto ok = Packet::create(PacketType::Data, Bytes::copy_of(filled(kMaxPayload)));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->payload().size(), 65'535u);
  auto too_big = Packet::create(PacketType::Data, Bytes::copy_of(filled(kMaxPayload + 1)));
  ASSERT_FALSE(too_big);
  // Creation fails with the same TooLarge error that decoding reports.
  EXPECT_EQ(too_big.error(), ProtocolError::too_large());
  EXPECT_EQ(too_big.error().message(), "Frame too large");
}

TEST(PacketType, DebugNamesAndCodes) {
  const std::vector<std::pair<std::uint8_t, std::string_view>> known = {
      {1, "ClientHello"}, {2, "ServerHello"}, {3, "Data"},        {4, "Ping"},
      {5, "Pong"},        {6, "Reject"},      {255, "Disconnect"}};
  for (auto [byte, name] : known) {
    auto t = packet_type_from_byte(byte);
    ASSERT_TRUE(t) << int(byte);
    EXPECT_EQ(debug_name(*t), name);
    // Formatting a PacketType prints its debug name.
    EXPECT_EQ(fmt::format("got {}", *t), fmt::format("got {}", name));
  }
  // Codes between and beside the known ones, up to 254, are rejected.
  for (int byte : {0, 7, 128, 254}) EXPECT_FALSE(packet_type_from_byte(static_cast<std::uint8_t>(byte))) << byte;
}

TEST(ProtocolError, TextsAndConversion) {
  const auto reset = boost::system::error_code(boost::asio::error::connection_reset);
  struct Row {
    ProtocolError error;
    std::string message;
    std::string debug;
    std::vector<std::string> chain;
  };
  const std::vector<Row> rows = {
      {ProtocolError::io(reset),
       "IO error: " + reset.message(),
       fmt::format("Io(system:{} \"{}\")", reset.value(), reset.message()),
       {"IO error: " + reset.message(), reset.message()}},
      {ProtocolError::invalid_packet_type(7),
       "Invalid packet type: 7",
       "InvalidPacketType(7)",
       {"Invalid packet type: 7"}},
      {ProtocolError::too_large(), "Frame too large", "TooLarge", {"Frame too large"}},
      {ProtocolError::incomplete(), "Incomplete frame", "Incomplete", {"Incomplete frame"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.debug);
    EXPECT_EQ(row.error.message(), row.message);
    EXPECT_EQ(fmt::format("{}", row.error), row.message);
    EXPECT_EQ(row.error.debug(), row.debug);
    // Only the IO error wraps a cause: its chain adds the error code's own message, and only it
    // reports a source.
    EXPECT_EQ(row.error.to_error().chain(), row.chain);
    EXPECT_EQ(row.error.source().has_value(), row.chain.size() > 1);
  }
}

}  // namespace
}  // namespace vantrel::protocol
