/*
 * Runs the client side of the handshake as one coroutine. It makes an ephemeral X25519 key pair,
 * builds a ClientHello signed with the Ed25519 key derived from the configured seed, writes it and
 * reads one reply frame. It then turns a ServerHello into session keys and the parsed server
 * configuration. The helpers follow that order, and each returns a Result so that
 * perform_handshake can pass the first error on unchanged. A Reject becomes rejection_error, which
 * carries HandshakeErrc::rejected in this file's own error category, so is_rejection decides on
 * the code and not on the text.
 */
#include "client/src/connection/handshake.hpp"

#include <array>
#include <cstdlib>
#include <vector>

#include <sodium.h>

#include "client/src/connection/encoding.hpp"
#include "client/src/connection/read_frame.hpp"
#include "common/log.hpp"
#include "protocol/codec.hpp"
#include "protocol/frame_format.hpp"
#include "protocol/wire.hpp"

namespace vantrel::client {
namespace {

namespace proto = protocol;
using ExchangeKey = std::array<std::uint8_t, proto::kExchangeKeySize>;

constexpr log::Target kLog("vantrel_client::connection");
// Initial room for the reply; a larger frame gets room as its header arrives.
constexpr std::size_t kReplyBufferSize = 4096;

// A fresh ephemeral X25519 secret and its public key. libsodium aborts the
// process rather than return without randomness.
ExchangeKey new_exchange_key(proto::SecretBuffer<proto::kExchangeKeySize>& secret) {
  // sodium_init must succeed before randombytes_buf and the curve operations are used; a negative
  // result stops the process.
  if (sodium_init() < 0) std::abort();
  randombytes_buf(secret.data(), secret.size());
  ExchangeKey public_key;
  // Only the public key is returned. The secret stays in the caller's buffer, because agree_keys
  // needs it once the reply arrives.
  crypto_scalarmult_base(public_key.data(), secret.data());
  return public_key;
}

// The signed ClientHello. The seed and the signing key end with this call.
Result<proto::Packet> build_client_hello(const SessionConfig& config, const ExchangeKey& client_exchange_key,
                                         std::chrono::system_clock::time_point now) {
  // Checked again here so that hex_decode's precondition holds and the peer id fits the u16 length
  // below. The tests show 65,397 bytes accepted and 65,398 refused with "Frame too large".
  if (auto checked = check_handshake_settings(config); !checked) return std::unexpected(std::move(checked.error()));
  proto::SecretBuffer<crypto_sign_SEEDBYTES> seed;
  // The 64 digits decode straight into the secret buffer, as the 32-byte seed.
  hex_decode(config.identity_key, seed.span());
  proto::SecretBuffer<crypto_sign_SECRETKEYBYTES> signing_key;
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> identity_public_key;
  // The Ed25519 key pair follows from the seed alone, so the same identity_key always sends the
  // same identity public key.
  crypto_sign_seed_keypair(identity_public_key.data(), signing_key.data(), seed.data());
  auto timestamp = unix_timestamp(now);
  // This can fail only after the seed and the signing key exist; leaving the function ends both
  // buffers.
  if (!timestamp) return std::unexpected(std::move(timestamp.error()));

  // u16 n, peer_id, timestamp, identity key, exchange key, signature; the
  // signed message is everything between the length and the signature.
  const std::string& peer_id = config.peer_id;
  std::vector<std::uint8_t> payload;
  // For "laptop-7" (8 bytes) the payload comes to 146 bytes, and the whole frame to 151 with the
  // 4-byte length and the type byte.
  payload.reserve(peer_id.size() + proto::kClientHelloFixedSize);
  proto::WireWriter out(payload);
  out.u16(static_cast<std::uint16_t>(peer_id.size()));
  // Marks where the signed part begins. The u16 length written just before it is outside the
  // signature.
  const std::size_t signed_from = payload.size();
  out.text(peer_id).u64(*timestamp).bytes(identity_public_key).bytes(client_exchange_key);
  std::array<std::uint8_t, proto::kSignatureSize> signature;
  // Signs only what has been written since signed_from: peer id, timestamp, identity key and
  // exchange key. The signature is appended after this call, so it does not cover itself.
  crypto_sign_detached(signature.data(), nullptr, payload.data() + signed_from, payload.size() - signed_from,
                       signing_key.data());
  out.bytes(signature);

  // Packet::create's own error type is turned into an Error so the Result type matches.
  auto packet = proto::Packet::create(proto::PacketType::ClientHello, Bytes::from(std::move(payload)));
  if (!packet) return std::unexpected(packet.error().to_error());
  return std::move(*packet);
}

// The server's reply frame; later bytes stay in `buf`.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited at once by perform_handshake
asio::awaitable<Result<proto::Packet>> read_reply(TransportStream& stream, proto::RecvBuffer& buf) {
  // read_frame begins with kReplyBufferSize bytes of room and grows `buf` when the header
  // announces a larger frame. Bytes after the frame stay in `buf`.
  FrameRead reply = co_await read_frame(stream, buf, kReplyBufferSize);
  if (!reply) {
    // Only I/O failures get the "Failed to read ServerHello response" context. Frame errors such
    // as "Frame too large" or "Invalid packet type" come back as their own single message.
    if (const auto io = reply.error().source()) {
      co_return std::unexpected(Error::from(*io).context("Failed to read ServerHello response"));
    }
    co_return std::unexpected(reply.error().to_error());
  }
  // An empty reply means the stream ended before one whole frame had arrived, whether before its
  // first byte or part way through it.
  if (!*reply) co_return fail("Server closed connection during handshake");
  co_return std::move(**reply);
}

// The ServerHello payload, or the error the reply stands for.
Result<std::span<const std::uint8_t>> server_hello_payload(const proto::Packet& reply) {
  const auto payload = reply.payload().span();
  // Reject is tested first, and its whole payload is the reason. The lossy decoding lets any bytes
  // make a message: 'n', 0xFF, 'o' give "n", a replacement, then "o".
  if (reply.packet_type() == proto::PacketType::Reject) return std::unexpected(rejection_error(utf8_lossy(payload)));
  if (reply.packet_type() != proto::PacketType::ServerHello) {
    return fail(fmt::format("Expected ServerHello, got {}", reply.packet_type()));
  }
  // Only the key's length is checked here. The record after the key is left to
  // parse_server_config, so a payload of just the key fails with "ServerHello missing IP type".
  if (payload.size() < proto::kExchangeKeySize) return fail("ServerHello too short (missing key)");
  return payload;
}

proto::SessionKeys agree_keys(const proto::SecretBuffer<proto::kExchangeKeySize>& secret,
                              const ExchangeKey& client_exchange_key, proto::ExchangeKeyView server_exchange_key) {
  proto::SecretBuffer<proto::kExchangeKeySize> shared;
  // libsodium refuses points of small order, whose X25519 result is all
  // zeros; the protocol takes any server key and the result as it is.
  if (crypto_scalarmult(shared.data(), secret.data(), server_exchange_key.data()) != 0) {
    proto::wipe_secret(shared.data(), shared.size());
  }
  // Derived from the shared secret and both public exchange keys, the client's key before the
  // server's. The server must pass them in the same order, as the test does.
  return proto::derive_session_keys(shared.span(), client_exchange_key, server_exchange_key);
}

// A file-local category whose message depends only on whether the value is `rejected`.
class HandshakeCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "vantrel handshake"; }
  std::string message(int value) const override {
    return value == static_cast<int>(HandshakeErrc::rejected) ? "rejected by the server" : "handshake error";
  }
};

}  // namespace

std::error_code make_error_code(HandshakeErrc e) {
  // A function-local static gives one category object for every call, and std::error_code compares
  // categories by identity.
  static const HandshakeCategory category;
  return {static_cast<int>(e), category};
}

Error rejection_error(std::string_view reason) {
  // The message carries the text and the code carries the decision; is_rejection reads only the
  // code.
  return Error(fmt::format("handshake_rejected:{}", reason), HandshakeErrc::rejected);
}

// This compiles because the std::is_error_code_enum specialization lets HandshakeErrc convert
// through make_error_code.
bool is_rejection(const Error& e) { return e.code() == HandshakeErrc::rejected; }

Result<void> check_handshake_settings(const SessionConfig& config) {
  auto size = hex_decoded_size(config.identity_key);
  // The context goes over the decoding error, so the chain reads "Invalid Identity Key Hex" and
  // then, for example, "Odd number of digits".
  if (!size) return std::unexpected(std::move(size.error()).context("Invalid Identity Key Hex"));
  // 62 digits decode to 31 bytes and an empty key to 0 bytes, and both end here.
  if (*size != proto::kIdentityKeySize) return fail("Identity Key must be 32 bytes");
  if (config.peer_id.size() > proto::kMaxPeerIdSize) return fail("Frame too large");
  return ok();
}

Result<std::uint64_t> unix_timestamp(std::chrono::system_clock::time_point now) {
  const auto since_epoch = now.time_since_epoch();
  // Any negative duration is refused, even a microsecond before the epoch. The chain has two
  // parts: "Time error" over the plain message.
  if (since_epoch < std::chrono::system_clock::duration::zero()) {
    return std::unexpected(Error("system time is before the Unix epoch").context("Time error"));
  }
  // duration_cast truncates, and the duration here is never negative, so this counts whole
  // seconds: 1999 ms gives 1.
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): `config` outlives the call (see the header)
asio::awaitable<Result<HandshakeResult>> perform_handshake(TransportStream stream, const SessionConfig& config) {
  kLog.debug("Starting standard handshake...");
  // Kept in the coroutine frame so it lasts across the write and the read until agree_keys. It
  // ends with the frame, aborts included.
  proto::SecretBuffer<proto::kExchangeKeySize> secret;
  const ExchangeKey client_exchange_key = new_exchange_key(secret);
  // The hello is built before anything is written, so bad settings fail without a byte sent.
  auto hello = build_client_hello(config, client_exchange_key, std::chrono::system_clock::now());
  if (!hello) co_return std::unexpected(std::move(hello.error()));

  const Bytes frame = proto::encode_packet(*hello);
  // write_all keeps writing until the whole frame is taken. A write that takes nothing fails too;
  // the tests see "write zero".
  auto written = co_await write_all(stream, frame.span());
  if (!written) co_return std::unexpected(Error::from(written.error()).context("Failed to write ClientHello"));
  kLog.debug("Sent ClientHello with Ed25519 Identity");

  // Created here, not inside read_reply, so bytes that follow the ServerHello can be moved into
  // the result.
  proto::RecvBuffer received(kReplyBufferSize);
  auto reply = co_await read_reply(stream, received);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto payload = server_hello_payload(*reply);
  if (!payload) co_return std::unexpected(std::move(payload.error()));

  // The first kExchangeKeySize bytes are the server's exchange key; server_hello_payload has
  // already checked that they are there.
  const auto server_exchange_key = payload->first<proto::kExchangeKeySize>();
  // Keys are agreed before the record is parsed, so a bad record still fails the whole handshake,
  // and `keys` ends with the frame.
  proto::SessionKeys keys = agree_keys(secret, client_exchange_key, server_exchange_key);
  auto server_config = parse_server_config(payload->subspan(proto::kExchangeKeySize));
  if (!server_config) co_return std::unexpected(std::move(server_config.error()));

  // The stream is moved into the result only on success. Every earlier co_return destroys it with
  // the frame, which closes it.
  HandshakeResult result{std::move(*server_config), std::move(keys), std::move(stream), std::move(received)};
  co_return std::move(result);
}

}  // namespace vantrel::client
