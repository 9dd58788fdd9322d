// Cost of the data channel against bare libsodium: sealing and framing
// 1,400-byte IP packets, and decoding and opening their frames. Prints the
// throughput ratio of each path to the bare cipher call on the same packets
// in the same run (goal: 0.85 or more).
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <sodium.h>

#include "protocol/codec.hpp"
#include "protocol/data_channel.hpp"
#include "protocol/frame_format.hpp"

namespace vantrel::protocol {
namespace {

constexpr std::size_t kPacketSize = 1400;
constexpr std::size_t kFramesPerRead = 32;  // frames that one stream read brings

struct Setup {
  SessionKeys keys;
  std::vector<std::uint8_t> packet = std::vector<std::uint8_t>(kPacketSize, 0x45);
  Setup() {
    if (sodium_init() < 0) std::abort();
    randombytes_buf(keys.client_to_server.data(), kKeySize);
    randombytes_buf(keys.server_to_client.data(), kKeySize);
  }
};

void BareSeal(benchmark::State& state) {
  Setup s;
  std::vector<std::uint8_t> out(kPacketSize + kTagSize);
  std::uint64_t counter = 0;
  for (auto _ : state) {
    const Nonce nonce = counter_nonce(counter++);
    crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), nullptr, s.packet.data(), s.packet.size(), nullptr, 0,
                                              nullptr, nonce.data(), s.keys.client_to_server.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPacketSize));
}

// As the traffic loop seals: straight into its write batch.
void SealAndFrame(benchmark::State& state) {
  Setup s;
  std::uint64_t counter = 0;
  std::vector<std::uint8_t> batch;
  batch.reserve(kMaxFrameSize);
  for (auto _ : state) {
    batch.clear();
    auto sealed = append_data_frame(s.keys.client_to_server.span(), counter, s.packet, batch);
    benchmark::DoNotOptimize(sealed);
    benchmark::DoNotOptimize(batch.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPacketSize));
}

// Frames as the server would send them, for the receive side.
std::vector<std::uint8_t> server_frames(const Setup& s) {
  std::vector<std::uint8_t> stream;
  std::uint64_t counter = 0;
  for (std::size_t i = 0; i < kFramesPerRead; ++i)
    (void)append_data_frame(s.keys.server_to_client.span(), counter, s.packet, stream);
  return stream;
}

void BareOpen(benchmark::State& state) {
  Setup s;
  const auto stream = server_frames(s);
  const std::size_t frame_size = stream.size() / kFramesPerRead;
  std::vector<std::uint8_t> plain(kPacketSize);
  std::size_t i = 0;
  for (auto _ : state) {
    const std::uint8_t* payload = stream.data() + (i++ % kFramesPerRead) * frame_size + kHeaderSize;
    if (crypto_aead_chacha20poly1305_ietf_decrypt(plain.data(), nullptr, nullptr, payload + kNonceSize,
                                                  frame_size - kHeaderSize - kNonceSize, nullptr, 0, payload,
                                                  s.keys.server_to_client.data()) != 0) {
      state.SkipWithError("open failed");
    }
    benchmark::DoNotOptimize(plain.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPacketSize));
}

// The receive path of the traffic loop: bytes land in the receive buffer (a
// read's worth at a time), then each frame is decoded and opened.
void DecodeAndOpen(benchmark::State& state) {
  Setup s;
  const auto stream = server_frames(s);
  RecvBuffer buf(8192);
  for (auto _ : state) {
    auto decoded = decode_packet(buf);
    if (!*decoded) {
      buf.extend(stream);
      decoded = decode_packet(buf);
    }
    auto ip = open_data_packet(s.keys.server_to_client.span(), **decoded);
    if (!ip) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(ip->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPacketSize));
}

BENCHMARK(BareSeal);
BENCHMARK(SealAndFrame);
BENCHMARK(BareOpen);
BENCHMARK(DecodeAndOpen);

// Keeps each benchmark's time per iteration for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void print_ratio(const char* what, const std::string& bare, const std::string& ours) const {
    auto b = times_.find(bare), o = times_.find(ours);
    if (b == times_.end() || o == times_.end()) return;
    std::printf("%s: %.3f of bare libsodium throughput (goal >= 0.85)\n", what, b->second / o->second);
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace
}  // namespace vantrel::protocol

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  vantrel::protocol::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("seal + frame", "BareSeal", "SealAndFrame");
  reporter.print_ratio("decode + open", "BareOpen", "DecodeAndOpen");
  benchmark::Shutdown();
  return 0;
}
