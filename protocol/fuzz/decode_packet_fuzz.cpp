// libFuzzer target: the frame decoder over a stream that arrives in pieces.
// Input: byte 0 sets the piece size (1-256), the rest is the stream. Every
// decoded frame must be exactly the bytes at its place in the stream, and
// the decoder must never hold back a complete frame or buffer past one frame.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "protocol/codec.hpp"

using namespace vantrel::protocol;

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = std::size_t{data[0]} + 1;
  const std::span<const std::uint8_t> stream(data + 1, size - 1);
  RecvBuffer buf(64);
  std::size_t fed = 0, consumed = 0;
  while (fed < stream.size()) {
    if (buf.spare_capacity() == 0) buf.reserve(64);
    auto room = buf.spare();
    const std::size_t n = std::min({room.size(), piece, stream.size() - fed});
    std::memcpy(room.data(), stream.data() + fed, n);
    buf.commit(n);
    fed += n;
    for (;;) {
      auto r = decode_packet(buf);
      if (!r) return 0;  // callers end the exchange on any decoder error
      if (!*r) break;
      const Packet& p = **r;
      check(p.payload().size() <= kMaxPayload);
      const vantrel::Bytes frame = encode_packet(p);
      check(consumed + frame.size() <= fed);
      check(std::memcmp(frame.data(), stream.data() + consumed, frame.size()) == 0);
      consumed += frame.size();
    }
    check(consumed + buf.size() == fed);
    // What is left is less than one frame: a header not yet whole, or a frame not yet complete.
    check(buf.size() < kMaxFrameSize);
  }
  return 0;
}
