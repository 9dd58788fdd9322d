/*
 * Drives perform_handshake over an in-memory duplex pipe whose other end plays the server: the
 * tests feed it canned replies, drain what the client wrote and check that byte by byte. Helpers
 * build reply frames, make a server key pair and split a ClientHello at fixed offsets. The tests
 * cover the signed hello and the key agreement on both sides, replies cut at any point, the exact
 * error chain of each failure, a small-order server key and the timestamp conversion. With
 * SecretLedger they also check that every secret buffer ends zeroed, whether the handshake
 * succeeds, fails or is abandoned while it waits.
 */
#include "client/src/connection/handshake.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sodium.h>
#include <boost/asio/error.hpp>

#include "client/src/connection/test/duplex_pipe.hpp"
#include "client/src/connection/test/secret_ledger.hpp"
#include "common/block_on.hpp"
#include "common/runtime.hpp"
#include "common/test/log_capture.hpp"
#include "protocol/codec.hpp"
#include "protocol/test/bytes_util.hpp"

namespace vantrel::client {
namespace {

using protocol::test::concat;
using protocol::test::header;
using protocol::test::unhex;
using test::DuplexEnd;
using Bytes8 = std::vector<std::uint8_t>;

// The first test key of RFC 8032: an independent check of the identity key.
constexpr const char* kSeedHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
// The Ed25519 public key expected for kSeedHex, compared in hex with the identity key the client
// sends.
constexpr const char* kIdentityPublicHex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

// The record 10.0.0.2, MTU 1500, route 10.0.0.0/8, DNS 1.1.1.1, no fallbacks.
const Bytes8 kRecord = unhex("04 0a000002 05dc 0001 04 0a000000 08 0001 04 01010101 0000");

// The length field counts the type byte as well as the payload, so a 4-byte Reject reason gives a
// length of 5.
Bytes8 frame(protocol::PacketType type, const Bytes8& payload) {
  return concat({header(static_cast<std::uint32_t>(payload.size() + 1), static_cast<std::uint8_t>(type)), payload});
}

// The server's side of the exchange: an X25519 key pair and its ServerHello.
struct ServerKeys {
  // Each ServerKeys draws a new random secret, so tests that build one get a fresh server exchange
  // key.
  std::array<std::uint8_t, 32> secret, exchange_key;
  ServerKeys() {
    randombytes_buf(secret.data(), secret.size());
    crypto_scalarmult_base(exchange_key.data(), secret.data());
  }
  // The payload is the 32-byte exchange key followed by the record, kRecord unless another is
  // given.
  Bytes8 hello(const Bytes8& record = kRecord) const {
    return frame(protocol::PacketType::ServerHello, concat({exchange_key, record}));
  }
};

// A ClientHello as the server takes it apart.
struct ClientHello {
  std::uint32_t frame_length;
  std::uint8_t type;
  std::string peer_id;
  std::uint64_t timestamp;
  Bytes8 identity_public_key, exchange_key, signature, signed_part;
};

// A frame that is too short, or whose size is not 5 + n + 138, gives a value-initialized hello, so
// the assertions then fail instead of reading past the end. The 7 header bytes are the 4-byte
// length, the type and the 2-byte peer id length; after the peer id come 8 + 32 + 32 + 64 bytes.
ClientHello parse_client_hello(const Bytes8& f) {
  ClientHello h{};
  if (f.size() < 7) return h;
  // A big-endian 32-bit length: the first byte is the most significant.
  h.frame_length = static_cast<std::uint32_t>(f[0] << 24 | f[1] << 16 | f[2] << 8 | f[3]);
  h.type = f[4];
  const std::size_t n = static_cast<std::size_t>(f[5] << 8 | f[6]);
  if (f.size() != 5 + n + 138) return h;
  const auto* p = f.data() + 7;
  h.peer_id.assign(reinterpret_cast<const char*>(p), n);
  // Eight bytes folded big-endian into the timestamp.
  for (int i = 0; i < 8; ++i) h.timestamp = h.timestamp << 8 | p[n + i];
  h.identity_public_key.assign(p + n + 8, p + n + 40);
  h.exchange_key.assign(p + n + 40, p + n + 72);
  h.signature.assign(p + n + 72, p + n + 136);
  // The signed part runs from the peer id through the exchange key (n + 72 bytes), leaving out the
  // u16 length before it and the signature after it.
  h.signed_part.assign(p, p + n + 72);
  return h;
}

// Truncates the same way unix_timestamp does, so readings taken before and after bracket the
// hello's timestamp.
std::uint64_t now_seconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Reads from `end` until `n` bytes have come, or the stream ends.
asio::awaitable<Bytes8> read_exactly(DuplexEnd& end, std::size_t n) {
  Bytes8 out;
  Bytes8 buf(4096);
  while (out.size() < n) {
    // Never asks for more than is still wanted, so no byte after the n-th is taken from the
    // stream.
    const auto room = std::span(buf).first(std::min(buf.size(), n - out.size()));
    auto r = co_await end.read_some(room);
    // A read error and the end of the stream both end the loop, so passing SIZE_MAX reads until
    // the stream closes.
    if (!r || *r == 0) break;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(*r));
  }
  co_return out;
}

class Handshake : public ::testing::Test {
 protected:
  // The test's own randombytes and curve calls need libsodium started, whatever perform_handshake
  // does.
  Handshake() { EXPECT_GE(sodium_init(), 0); }

  // Defaults to the peer id "laptop-7" and the kSeedHex seed; the failure rows override either
  // one.
  SessionConfig config(std::string peer_id = "laptop-7", std::string key = kSeedHex) {
    SessionConfig c;
    c.peer_id = std::move(peer_id);
    c.identity_key = std::move(key);
    return c;
  }
  Result<HandshakeResult> run(DuplexEnd client, const SessionConfig& c) {
    // block_on runs the handshake until it finishes, so the server end must already hold its reply
    // or be closed.
    return block_on(perform_handshake(TransportStream(std::move(client)), c));
  }

  // The runtime whose strand the abandonment tests spawn on; the last test shuts it down to let
  // pending frames end.
  Runtime rt_{2};
};

// Runs twice, once with an empty peer id, so the zero-length case goes through the same byte-level
// checks.
TEST_F(Handshake, ServerSeesSignedClientHelloAndBothSidesAgreeOnKeys) {
  log::Capture cap;
  const ServerKeys server_keys;
  std::vector<Bytes8> exchange_keys;
  for (std::string peer_id : {"laptop-7", ""}) {
    SCOPED_TRACE(peer_id);
    cap.clear();
    auto [client, server] = test::duplex_pipe();
    // The reply is queued before the client runs, so the read finds it without any concurrency.
    server.feed(server_keys.hello());
    const auto cfg = config(peer_id);
    const std::uint64_t before = now_seconds();
    auto result = run(std::move(client), cfg);
    const std::uint64_t after = now_seconds();
    ASSERT_TRUE(result) << result.error().full();

    const Bytes8 wire = server.drain();
    // 143 bytes of frame overhead plus the peer id: 151 bytes for "laptop-7" and 143 for the empty
    // one.
    ASSERT_EQ(wire.size(), peer_id.size() + 143);
    const ClientHello hello = parse_client_hello(wire);
    // The length field counts the type and the payload, so it is 4 less than the whole frame.
    EXPECT_EQ(hello.frame_length, peer_id.size() + 139);
    EXPECT_EQ(hello.type, 1);
    EXPECT_EQ(hello.peer_id, peer_id);
    EXPECT_GE(hello.timestamp, before);
    EXPECT_LE(hello.timestamp, after);
    EXPECT_EQ(protocol::test::hex(hello.identity_public_key), kIdentityPublicHex);
    exchange_keys.push_back(hello.exchange_key);

    // The signature covers peer_id ‖ timestamp ‖ identity key ‖ exchange key, nothing else.
    std::array<std::uint8_t, 8> ts;
    // The timestamp is written big-endian again, to rebuild the exact signed message
    // independently.
    for (int i = 0; i < 8; ++i) ts[i] = static_cast<std::uint8_t>(hello.timestamp >> (56 - 8 * i));
    const Bytes8 message =
        concat({Bytes8(peer_id.begin(), peer_id.end()), ts, hello.identity_public_key, hello.exchange_key});
    EXPECT_EQ(hello.signed_part, message);
    EXPECT_EQ(crypto_sign_verify_detached(hello.signature.data(), message.data(), message.size(),
                                          hello.identity_public_key.data()),
              0);

    // The server's side of the agreement gives the same keys.
    std::array<std::uint8_t, 32> shared;
    // The server side of X25519 uses the client's exchange key as it arrived on the wire.
    ASSERT_EQ(crypto_scalarmult(shared.data(), server_keys.secret.data(), hello.exchange_key.data()), 0);
    // The same argument order as agree_keys: shared secret, client key, then server key.
    const auto expected = protocol::derive_session_keys(
        shared, std::span<const std::uint8_t, 32>(hello.exchange_key.data(), 32), server_keys.exchange_key);
    EXPECT_TRUE(std::ranges::equal(result->keys.server_to_client.span(), expected.server_to_client.span()));
    EXPECT_TRUE(std::ranges::equal(result->keys.client_to_server.span(), expected.client_to_server.span()));

    EXPECT_EQ(result->server_config.assigned_ip, boost::asio::ip::make_address("10.0.0.2"));
    EXPECT_EQ(result->server_config.mtu, 1500);
    EXPECT_EQ(result->server_config.routes, std::vector<std::string>{"10.0.0.0/8"});
    // The three debug lines arrive in order; the last one comes from parsing the server's record.
    EXPECT_EQ(
        cap.messages(log::Level::Debug, "vantrel_client::connection"),
        (std::vector<std::string>{"Starting standard handshake...", "Sent ClientHello with Ed25519 Identity",
                                  "Server Config: MTU=1500, Routes=[\"10.0.0.0/8\"], DNS=[1.1.1.1], Fallbacks=[]"}));
  }
  // The same seed and server, but the exchange keys differ: each handshake draws its own ephemeral
  // secret.
  EXPECT_NE(exchange_keys[0], exchange_keys[1]);  // a fresh secret per handshake
}

// However the stream cuts up the reply, one whole frame is read, and every
// byte behind it is handed on: in `received`, or still in the stream.
TEST_F(Handshake, ReplyInAnyPiecesAndBytesBehindItReachTheCaller) {
  const ServerKeys server_keys;
  const Bytes8 hello = server_keys.hello();
  // Bytes that follow the ServerHello in the same stream; the handshake must leave them for the
  // caller.
  const Bytes8 behind = concat({unhex("00 00 00 01 04"), unhex("00 00 00 09 03 aa bb")});
  const Bytes8 reply = concat({hello, behind});
  struct Row {
    std::string name;
    std::vector<std::size_t> pieces;  // sizes; the last piece takes the rest
    std::size_t client_write_limit;
  };
  const std::vector<Row> rows = {
      {"one piece", {}, SIZE_MAX},
      {"1-byte pieces", std::vector<std::size_t>(reply.size(), 1), SIZE_MAX},
      {"cut inside the length field", {3}, SIZE_MAX},
      {"cut after the header", {5}, SIZE_MAX},
      {"cut inside the record", {40}, SIZE_MAX},
      {"frame and the first bytes behind it", {hello.size() + 2}, SIZE_MAX},
      {"client writes taken 7 bytes at a time", {}, 7},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto [client, server] = test::duplex_pipe();
    // SIZE_MAX leaves writes unlimited, while the last row makes write_all loop over short writes.
    client.limit_writes(row.client_write_limit);
    std::size_t at = 0;
    for (std::size_t n : row.pieces) {
      // Stops before a piece would reach the end, so the final feed below always carries the rest,
      // and it is never empty.
      if (at + n >= reply.size()) break;
      server.feed(std::span(reply).subspan(at, n));
      at += n;
    }
    server.feed(std::span(reply).subspan(at));
    // Closing the server's write side makes the drain loop below end with a read of 0.
    server.close_write();
    const auto cfg = config();
    auto result = run(std::move(client), cfg);
    ASSERT_TRUE(result) << result.error().full();
    EXPECT_EQ(server.drain().size(), cfg.peer_id.size() + 143);
    EXPECT_EQ(result->server_config.dns_servers,
              std::vector<boost::asio::ip::address>{boost::asio::ip::make_address("1.1.1.1")});

    // What is left in `received` plus what the stream still yields must equal `behind` exactly,
    // however the reply was cut: no byte lost, none repeated.
    Bytes8 rest(result->received.data().begin(), result->received.data().end());
    std::array<std::uint8_t, 64> buf;
    for (;;) {
      auto n = block_on(result->stream.read_some(buf));
      ASSERT_TRUE(n);
      if (*n == 0) break;
      rest.insert(rest.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
    }
    EXPECT_EQ(rest, behind);
  }
}

// `act` sets up the pipe before the handshake runs; an empty `act` leaves the server silent.
struct FailureRow {
  std::string name;
  std::string peer_id = "laptop-7";
  std::string identity_key = kSeedHex;
  std::function<void(DuplexEnd& client, DuplexEnd& server)> act = {};
  std::vector<std::string> chain = {};  // expected error chain, outermost first
};

// Feeds the bytes and then ends the stream, for replies that stop part way.
void reply(DuplexEnd& server, const Bytes8& bytes) {
  server.feed(bytes);
  server.close_write();
}

std::vector<FailureRow> failure_rows() {
  using protocol::PacketType;
  // The expected text comes from the system's own message for connection_reset, so the rows do not
  // depend on its wording.
  const auto reset = boost::system::error_code(boost::asio::error::connection_reset).message();
  // A ServerHello with a filler 32-byte key and the given record, for failures that come from the
  // record.
  const auto key = [](const Bytes8& record) { return frame(PacketType::ServerHello, concat({Bytes8(32, 9), record})); };
  // The peer-id rows mark the limit: 65,398 bytes fail before sending, while 65,397 are sent and
  // then meet a closed stream. The "frame over the limit" row sends only a length field without
  // closing, so the refusal comes from the header alone.
  std::vector<FailureRow> rows = {
      {.name = "identity key of 63 digits",
       .identity_key = std::string(kSeedHex).substr(0, 63),
       .chain = {"Invalid Identity Key Hex", "Odd number of digits"}},
      {.name = "identity key with a non-digit",
       .identity_key = "9d61b1g" + std::string(kSeedHex).substr(7),
       .chain = {"Invalid Identity Key Hex", "Invalid character 'g' at position 6"}},
      {.name = "identity key of 62 digits",
       .identity_key = std::string(kSeedHex).substr(0, 62),
       .chain = {"Identity Key must be 32 bytes"}},
      {.name = "identity key of 66 digits",
       .identity_key = std::string(kSeedHex) + "00",
       .chain = {"Identity Key must be 32 bytes"}},
      {.name = "empty identity key", .identity_key = "", .chain = {"Identity Key must be 32 bytes"}},
      {.name = "peer_id of 65,398 bytes", .peer_id = std::string(65'398, 'p'), .chain = {"Frame too large"}},
      {.name = "peer_id of 65,397 bytes is sent",
       .peer_id = std::string(65'397, 'p'),
       .act = [](DuplexEnd&, DuplexEnd& s) { s.close_write(); },
       .chain = {"Server closed connection during handshake"}},
      {.name = "write fails",
       .act = [](DuplexEnd& c, DuplexEnd&) { c.fail_writes(boost::asio::error::connection_reset); },
       .chain = {"Failed to write ClientHello", reset}},
      {.name = "write takes nothing",
       .act = [](DuplexEnd& c, DuplexEnd&) { c.limit_writes(0); },
       .chain = {"Failed to write ClientHello", "write zero"}},
      {.name = "read fails",
       .act = [](DuplexEnd& c, DuplexEnd&) { c.fail_reads(boost::asio::error::connection_reset); },
       .chain = {"Failed to read ServerHello response", reset}},
      {.name = "closed before replying",
       .act = [](DuplexEnd&, DuplexEnd& s) { s.close_write(); },
       .chain = {"Server closed connection during handshake"}},
      {.name = "closed inside the reply",
       .act = [](DuplexEnd&, DuplexEnd& s) { reply(s, unhex("00 00 00 30 02 01 02")); },
       .chain = {"Server closed connection during handshake"}},
      {.name = "frame over the limit",
       .act = [](DuplexEnd&, DuplexEnd& s) { s.feed(unhex("00 01 00 01")); },
       .chain = {"Frame too large"}},
      {.name = "unknown packet type",
       .act = [](DuplexEnd&, DuplexEnd& s) { s.feed(unhex("00 00 00 01 09")); },
       .chain = {"Invalid packet type: 9"}},
      {.name = "length field of 0",
       .act = [](DuplexEnd&, DuplexEnd& s) { s.feed(unhex("00 00 00 00 02")); },
       .chain = {"Incomplete frame"}},
      {.name = "reject with a reason",
       .act = [](DuplexEnd&, DuplexEnd& s) { s.feed(frame(PacketType::Reject, Bytes8{'f', 'u', 'l', 'l'})); },
       .chain = {"handshake_rejected:full"}},
      {.name = "reject with an empty reason",
       .act = [](DuplexEnd&, DuplexEnd& s) { s.feed(frame(PacketType::Reject, {})); },
       .chain = {"handshake_rejected:"}},
      {.name = "reject with invalid UTF-8",
       .act = [](DuplexEnd&, DuplexEnd& s) { s.feed(frame(PacketType::Reject, Bytes8{'n', 0xFF, 'o', 0xE2, 0x82})); },
       .chain = {"handshake_rejected:n\xEF\xBF\xBDo\xEF\xBF\xBD"}},
      {.name = "short server hello",
       .act = [](DuplexEnd&, DuplexEnd& s) { s.feed(frame(PacketType::ServerHello, Bytes8(31, 1))); },
       .chain = {"ServerHello too short (missing key)"}},
      {.name = "server hello of only the key",
       .act = [key](DuplexEnd&, DuplexEnd& s) { s.feed(key({})); },
       .chain = {"ServerHello missing IP type"}},
      {.name = "server hello with a bad record",
       .act = [key](DuplexEnd&, DuplexEnd& s) { s.feed(key({5})); },
       .chain = {"ServerHello invalid IP type: 5"}},
  };
  // Every other packet type, given a 40-byte payload so no length check comes first, must fail as
  // an unexpected type.
  for (PacketType t :
       {PacketType::Ping, PacketType::Pong, PacketType::Data, PacketType::Disconnect, PacketType::ClientHello}) {
    rows.push_back({.name = std::string(protocol::debug_name(t)) + " as the reply",
                    .act = [t](DuplexEnd&, DuplexEnd& s) { s.feed(frame(t, Bytes8(40, 1))); },
                    .chain = {fmt::format("Expected ServerHello, got {}", t)}});
  }
  return rows;
}

TEST_F(Handshake, EveryFailureHasItsMessageAndClosesTheStream) {
  for (const auto& row : failure_rows()) {
    SCOPED_TRACE(row.name);
    auto [client, server] = test::duplex_pipe();
    // `act` runs before the handshake starts, so fed bytes and injected failures are already in
    // place.
    if (row.act) row.act(client, server);
    const auto cfg = config(row.peer_id, row.identity_key);
    auto result = run(std::move(client), cfg);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().chain(), row.chain);
    // Only a Reject is the server's rejection; the session decides on that.
    EXPECT_EQ(is_rejection(result.error()), row.name.starts_with("reject ")) << row.name;
    // Released: the server reads whatever was sent, then the end of the stream.
    auto tail = block_on(read_exactly(server, SIZE_MAX));
    // Either nothing was sent (the settings failed, or the write did) or exactly one whole hello;
    // after that the stream must end.
    EXPECT_TRUE(tail.empty() || tail.size() == cfg.peer_id.size() + 143);
  }
}

TEST_F(Handshake, SmallOrderServerKeyIsTakenAsItComes) {
  // u = 0 has small order: X25519 gives all zeros, which the keys are then derived from.
  auto [client, server] = test::duplex_pipe();
  // A server key of 32 zero bytes, which libsodium's X25519 refuses.
  server.feed(frame(protocol::PacketType::ServerHello, concat({Bytes8(32, 0), kRecord})));
  const auto cfg = config();
  auto result = run(std::move(client), cfg);
  ASSERT_TRUE(result) << result.error().full();
  const ClientHello hello = parse_client_hello(server.drain());
  const std::array<std::uint8_t, 32> zeros{};
  // Zeros stand in for both the shared secret and the server key, matching what agree_keys does
  // after the refusal.
  const auto expected =
      protocol::derive_session_keys(zeros, std::span<const std::uint8_t, 32>(hello.exchange_key.data(), 32), zeros);
  EXPECT_TRUE(std::ranges::equal(result->keys.client_to_server.span(), expected.client_to_server.span()));
}

TEST(UnixTimestamp, WholeSecondsSinceTheEpoch) {
  using namespace std::chrono;
  const system_clock::time_point epoch{};
  EXPECT_EQ(unix_timestamp(epoch), 0u);
  // 1999 ms after the epoch truncates to 1 second.
  EXPECT_EQ(unix_timestamp(epoch + milliseconds(1999)), 1u);
  EXPECT_EQ(unix_timestamp(epoch + seconds(1'700'000'000)), 1'700'000'000u);
  // One microsecond before the epoch already fails, with a chain of two parts.
  auto before = unix_timestamp(epoch - nanoseconds(1000));
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().message(), "Time error");
  EXPECT_EQ(before.error().chain().size(), 2u);
}

using test::SecretLedger;

// The caller abandons the handshake while it waits for the reply: every
// secret it held ends as zeros, and the stream is closed.
TEST_F(Handshake, AbandonedWhileReadingLeavesZerosWhereTheSecretsWere) {
  // Tracks the secret buffers made while it lives; live() maps each remaining buffer's address to
  // its size.
  SecretLedger ledger;
  auto [client, server] = test::duplex_pipe();
  const auto cfg = config();
  // Spawned instead of blocked on, so the test can read the hello while the handshake waits and
  // then abort it.
  auto task = spawn(rt_.strand(), perform_handshake(TransportStream(std::move(client)), cfg));
  // Once the whole hello has been read, the client has finished writing and waits for the reply.
  const Bytes8 wire = block_on(read_exactly(server, cfg.peer_id.size() + 143));
  const ClientHello hello = parse_client_hello(wire);
  ASSERT_EQ(hello.exchange_key.size(), 32u);

  // Waiting for the reply, the handshake holds one secret: the ephemeral
  // X25519 secret behind the exchange key it sent. Seed and signing key are
  // gone already.
  const auto live = ledger.live();
  ASSERT_EQ(live.size(), 1u);
  ASSERT_EQ(live.begin()->second, 32u);
  std::array<std::uint8_t, 32> public_key;
  // Recomputing the public key from the one live buffer shows that it is the ephemeral exchange
  // secret.
  crypto_scalarmult_base(public_key.data(), live.begin()->first);
  EXPECT_TRUE(std::ranges::equal(public_key, hello.exchange_key));
  EXPECT_EQ(std::ranges::count(ledger.sizes(), 64u), 1);  // the signing key
  EXPECT_EQ(std::ranges::count(ledger.sizes(), 32u), 2);  // the secret and the seed

  // Aborts while the handshake is suspended in read_reply.
  task.abort();
  // An aborted task yields no value when joined.
  EXPECT_FALSE(block_on(task.join()).has_value());
  EXPECT_TRUE(ledger.live().empty());
  EXPECT_EQ(ledger.not_zero(), 0);
  EXPECT_EQ(ledger.unknown(), 0);
  // A read of 1 byte that returns nothing means the client's end was closed.
  EXPECT_TRUE(block_on(read_exactly(server, 1)).empty());  // closed
}

TEST_F(Handshake, AbandonedWhileWritingOrEndedAnyWayLeavesNoSecret) {
  SecretLedger ledger;
  {  // stuck writing: the pipe takes 16 bytes and nobody reads them
    // The pipe holds 16 bytes and the hello is longer, so the write cannot finish.
    auto [client, server] = test::duplex_pipe({.capacity = 16});
    const auto cfg = config();
    auto task = spawn(rt_.strand(), perform_handshake(TransportStream(std::move(client)), cfg));
    // Reading 16 bytes shows that the write had started before the abort.
    EXPECT_EQ(block_on(read_exactly(server, 16)).size(), 16u);
    task.abort();
    EXPECT_FALSE(block_on(task.join()).has_value());
  }
  {  // rejected
    auto [client, server] = test::duplex_pipe();
    server.feed(frame(protocol::PacketType::Reject, {}));
    // A Reject fails the handshake; its buffers must end like any others.
    EXPECT_FALSE(run(std::move(client), config()));
  }
  {  // succeeded: the session keys end with the result
    auto [client, server] = test::duplex_pipe();
    server.feed(ServerKeys().hello());
    auto result = run(std::move(client), config());
    ASSERT_TRUE(result);
    // The session keys are secret buffers too, and end with the result.
    const auto live = ledger.live();
    // Both session keys are still live while the result exists; they end when it goes out of
    // scope.
    EXPECT_TRUE(live.contains(result->keys.server_to_client.data()));
    EXPECT_TRUE(live.contains(result->keys.client_to_server.data()));
  }
  rt_.shutdown();  // workers may still be ending the frames of finished handshakes
  // After shutdown no buffer from any of the three cases may remain, and each must have ended as
  // zeros.
  EXPECT_TRUE(ledger.live().empty());
  EXPECT_EQ(ledger.not_zero(), 0);
  EXPECT_EQ(ledger.unknown(), 0);
}

}  // namespace
}  // namespace vantrel::client
