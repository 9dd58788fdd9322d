/*
 * Unit tests for the data channel that check each path against references built step by step.
 * Helpers make deterministic packet bytes, derive session keys from fixed inputs, seal Data
 * packets through the test helper seal_data_packet, and wrap raw bytes as Data packets. The cases
 * cover nonce layout and counter advance, keys per direction, sizes at the limit, appending in
 * place to a batch, silent drops of short, retyped or tampered packets, decoding after a dropped
 * frame, and the bare cipher calls.
 */
#include "protocol/data_channel.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/log.hpp"
#include "protocol/codec.hpp"
#include "protocol/test/bytes_util.hpp"
#include "protocol/test/packets.hpp"

namespace vantrel::protocol {
namespace {

using test::seal_data_packet;
using test::unhex;

std::vector<std::uint8_t> ip_packet(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  // Byte i is 0x45 + 13i truncated to 8 bits, so neighbouring bytes differ and a wrong offset
  // shows up. For n = 3 the bytes are 0x45, 0x52, 0x5F.
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(0x45 + i * 13);
  return v;
}

SessionKeys test_keys() {
  std::array<std::uint8_t, 32> shared{}, client{}, server{};
  shared.fill(1);
  client.fill(2);
  server.fill(3);
  return derive_session_keys(shared, client, server);
}

Packet sealed(KeyView key, std::uint64_t counter, std::span<const std::uint8_t> plain) {
  auto p = seal_data_packet(key, counter, plain);
  // ASSERT_* cannot be used in a function that returns a value, so the check here is EXPECT_TRUE,
  // followed by a double unwrap.
  EXPECT_TRUE(p && *p);
  return **p;
}

Packet data_packet(std::vector<std::uint8_t> payload) {
  // Packet::create is unwrapped directly, and the tests pass payloads of at most 65,535 bytes.
  return *Packet::create(PacketType::Data, Bytes::from(std::move(payload)));
}

TEST(DataChannel, NonceIsTheCounterLittleEndianThenZeros) {
  const std::vector<std::pair<std::uint64_t, std::string>> rows = {
      {0, "00 00 00 00 00 00 00 00 00 00 00 00"},
      {1, "01 00 00 00 00 00 00 00 00 00 00 00"},
      {256, "00 01 00 00 00 00 00 00 00 00 00 00"},
      {0x0102030405060708, "08 07 06 05 04 03 02 01 00 00 00 00"},
  };
  const SessionKeys keys = test_keys();
  for (const auto& [counter, nonce] : rows) {
    SCOPED_TRACE(counter);
    const Nonce n = counter_nonce(counter);
    EXPECT_EQ(std::vector<std::uint8_t>(n.begin(), n.end()), unhex(nonce));
    std::uint64_t send_counter = counter;
    // Sealing with the same counter must put exactly this nonce at the start of the payload and
    // advance the counter by one.
    auto p = seal_data_packet(keys.client_to_server.span(), send_counter, ip_packet(40));
    ASSERT_TRUE(p && *p);
    EXPECT_EQ(send_counter, counter + 1);
    EXPECT_TRUE(std::equal(n.begin(), n.end(), (*p)->payload().begin()));
  }
}

TEST(DataChannel, EachDirectionOpensOnlyWithItsOwnKey) {
  const SessionKeys client = test_keys();
  const SessionKeys server = client;  // both ends derive the same pair
  const auto plain = ip_packet(1400);

  // Client to server: sealed with client_to_server, which the server opens with.
  const Packet up = sealed(client.client_to_server.span(), 7, plain);
  auto at_server = open_data_packet(server.client_to_server.span(), up);
  ASSERT_TRUE(at_server);
  EXPECT_EQ(*at_server, Bytes::copy_of(plain));
  // The other direction's key fails the tag check, so the packet is dropped.
  EXPECT_FALSE(open_data_packet(client.server_to_client.span(), up));

  // Server to client.
  const Packet down = sealed(server.server_to_client.span(), 7, plain);
  auto at_client = open_data_packet(client.server_to_client.span(), down);
  ASSERT_TRUE(at_client);
  EXPECT_EQ(*at_client, Bytes::copy_of(plain));
  EXPECT_FALSE(open_data_packet(client.client_to_server.span(), down));
}

TEST(DataChannel, PayloadAndFrameSizes) {
  const SessionKeys keys = test_keys();
  struct Row {
    std::size_t plaintext;
    std::size_t payload;
  };
  // Payload = 12 + plaintext + 16: 0 → 28, 1400 → 1428, 65,507 → 65,535 (kMaxPayload). The encoded
  // frame adds the 5-byte header.
  for (Row row : {Row{0, 28}, Row{1400, 1428}, Row{kMaxDataPlaintext, 65'535}}) {
    SCOPED_TRACE(row.plaintext);
    const Packet p = sealed(keys.client_to_server.span(), 0, ip_packet(row.plaintext));
    EXPECT_EQ(p.packet_type(), PacketType::Data);
    EXPECT_EQ(p.payload().size(), row.payload);
    EXPECT_EQ(encode_packet(p).size(), row.payload + 5);
  }
  std::uint64_t counter = 5;
  // One byte over the limit is refused with TooLarge, yet it still uses up counter 5.
  auto too_big = seal_data_packet(keys.client_to_server.span(), counter, ip_packet(kMaxDataPlaintext + 1));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().to_error().message(), "Frame too large");
  EXPECT_EQ(counter, 6u);
}

TEST(DataChannel, FrameAppendedInPlaceIsTheEncodedSealedPacket) {
  const SessionKeys keys = test_keys();
  const KeyView key = keys.client_to_server.span();
  std::vector<std::uint8_t> batch = {0xEE, 0xEE};  // what an earlier frame left
  std::vector<std::uint8_t> expected = batch;
  std::uint64_t counter = 41;
  for (const std::size_t n : std::vector<std::size_t>{0, 1, 1400, kMaxDataPlaintext}) {
    SCOPED_TRACE(n);
    // The reference is built step by step: nonce, the cipher on its own,
    // the packet, the codec; not through the appending path.
    const Nonce nonce = counter_nonce(counter);
    auto cipher = encrypt_payload(key, nonce, ip_packet(n));
    ASSERT_TRUE(cipher);
    std::vector<std::uint8_t> payload(nonce.begin(), nonce.end());
    payload.insert(payload.end(), cipher->begin(), cipher->end());
    // data_packet wraps nonce ‖ ciphertext ‖ tag and encode_packet adds the header, giving the
    // exact bytes append_data_frame must add behind the earlier ones.
    const Bytes reference = encode_packet(data_packet(std::move(payload)));
    expected.insert(expected.end(), reference.begin(), reference.end());
    const std::uint64_t before = counter;
    auto appended = append_data_frame(key, counter, ip_packet(n), batch);
    ASSERT_TRUE(appended);
    EXPECT_TRUE(*appended);
    EXPECT_EQ(counter, before + 1);
    EXPECT_EQ(batch, expected);
  }

  // The four frames used counters 41 to 44 and left 45. The refused packet moves the counter to 46
  // but adds nothing to the batch.
  auto too_big = append_data_frame(key, counter, ip_packet(kMaxDataPlaintext + 1), batch);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().to_error().message(), "Frame too large");
  EXPECT_EQ(counter, 46u) << "the refused packet used up its counter value";
  EXPECT_EQ(batch, expected) << "nothing appended for it";
}

TEST(DataChannel, ReceivedPacketsThatDoNotOpenAreDropped) {
  const SessionKeys keys = test_keys();
  const KeyView open_key = keys.server_to_client.span();
  const Packet good = sealed(open_key, 3, ip_packet(60));
  const auto good_payload = std::vector<std::uint8_t>(good.payload().begin(), good.payload().end());
  const auto empty_sealed = sealed(open_key, 4, {});

  struct Row {
    std::string name;
    Packet packet;
  };
  // Payloads under 12 bytes fail the nonce check. The 12- and 27-byte rows leave sealed parts of 0
  // and 15 bytes, under the tag size. The rows with other packet types are dropped for their type,
  // although their seal is valid.
  const std::vector<Row> dropped = {
      {"empty payload", data_packet({})},
      {"11 bytes", data_packet(std::vector<std::uint8_t>(good_payload.begin(), good_payload.begin() + 11))},
      {"12 bytes: nonce only", data_packet(std::vector<std::uint8_t>(good_payload.begin(), good_payload.begin() + 12))},
      {"27 bytes: tag cut short",
       data_packet(std::vector<std::uint8_t>(empty_sealed.payload().begin(), empty_sealed.payload().begin() + 27))},
      {"sealed with the other key", sealed(keys.client_to_server.span(), 3, ip_packet(60))},
      {"valid seal as Ping", *Packet::create(PacketType::Ping, good.payload())},
      {"valid seal as Pong", *Packet::create(PacketType::Pong, good.payload())},
      {"valid seal as Disconnect", *Packet::create(PacketType::Disconnect, good.payload())},
      {"valid seal as ServerHello", *Packet::create(PacketType::ServerHello, good.payload())},
  };
  for (const auto& row : dropped) EXPECT_FALSE(open_data_packet(open_key, row.packet)) << row.name;

  // One flipped bit anywhere (nonce, ciphertext or tag) is dropped.
  for (std::size_t bit = 0; bit < good_payload.size() * 8; ++bit) {
    auto damaged = good_payload;
    // bit / 8 picks the byte and bit % 8 the bit within it, so each of the 704 bits of the 88-byte
    // payload is flipped once.
    damaged[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    EXPECT_FALSE(open_data_packet(open_key, data_packet(damaged))) << "bit " << bit;
  }

  // The undamaged packet and an empty plaintext (28-byte payload) are passed on.
  EXPECT_EQ(open_data_packet(open_key, good), Bytes::copy_of(ip_packet(60)));
  auto empty = open_data_packet(open_key, empty_sealed);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(DataChannel, DroppedFrameDoesNotHoldUpTheNextOne) {
  const SessionKeys keys = test_keys();
  const KeyView key = keys.server_to_client.span();
  const Bytes frame = encode_packet(sealed(key, 0, ip_packet(30)));
  auto bad = std::vector<std::uint8_t>(frame.begin(), frame.end());
  // Flipping the last byte breaks the first frame's tag but not its length, so the decoder still
  // cuts it out whole and the second frame starts at the right place.
  bad.back() ^= 1;
  RecvBuffer buf;
  buf.extend(bad);
  buf.extend(encode_packet(sealed(key, 1, ip_packet(31))).span());
  auto first = decode_packet(buf);
  ASSERT_TRUE(first && *first);
  EXPECT_FALSE(open_data_packet(key, **first));
  auto second = decode_packet(buf);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(open_data_packet(key, **second), Bytes::copy_of(ip_packet(31)));
}

TEST(DataChannel, PayloadCipherTexts) {
  const SessionKeys keys = test_keys();
  const Nonce nonce = counter_nonce(9);
  const auto plain = ip_packet(100);
  auto sealed_bytes = encrypt_payload(keys.client_to_server.span(), nonce, plain);
  ASSERT_TRUE(sealed_bytes);
  // 100 plaintext bytes plus the 16-byte tag; encrypt_payload output does not include the nonce.
  EXPECT_EQ(sealed_bytes->size(), 116u);
  auto back = decrypt_payload(keys.client_to_server.span(), nonce, sealed_bytes->span());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, Bytes::copy_of(plain));

  // Lengths 0 and 15 are under the tag size and fail the length check before any decryption.
  for (std::size_t len : {0, 15}) {
    auto r = decrypt_payload(keys.client_to_server.span(), nonce, sealed_bytes->span().first(len));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), std::vector<std::string>{"Decryption error"});
  }
  // Nonce 10 instead of 9 fails authentication and gives the same single-entry error chain.
  auto wrong_nonce = decrypt_payload(keys.client_to_server.span(), counter_nonce(10), sealed_bytes->span());
  ASSERT_FALSE(wrong_nonce);
  EXPECT_EQ(wrong_nonce.error().chain(), std::vector<std::string>{"Decryption error"});
}

}  // namespace
}  // namespace vantrel::protocol
