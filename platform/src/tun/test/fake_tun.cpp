/*
 * Builds the two halves of an AsyncTun over channels. Reads take the next queued outcome from the
 * test's `reads` sender, and writes copy each packet onto `written`. make_fake_tun creates three
 * channels of one capacity, puts the device-side ends in the halves and hands the other ends to
 * the test.
 */
#include "platform/src/tun/test/fake_tun.hpp"

#include <cerrno>
#include <cstring>
#include <memory>

namespace vantrel::platform {
namespace {

class FakeReadHalf final : public TunReadHalf {
 public:
  FakeReadHalf(Receiver<Result<IpPacket>> rx, Sender<Unit> idle) : rx_(std::move(rx)), idle_(std::move(idle)) {}

  // A packet larger than the buffer fails the read, as a too small buffer
  // must not go unnoticed.
  asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> buf) override {
    // Signals idle only when this read is about to wait. try_send drops the signal while
    // idle_reads is full, so the read never blocks on it.
    if (!rx_.ready()) (void)idle_.try_send(Unit{});
    auto item = co_await rx_.receive();
    // No item means every sender is gone and the queue is drained, which the read reports as end
    // of file.
    if (!item) co_return 0;
    if (!*item) co_return std::unexpected(std::move(item->error()));
    const IpPacket& packet = **item;
    if (packet.size() > buf.size()) co_return std::unexpected(Error::from_errno(EMSGSIZE));
    std::memcpy(buf.data(), packet.data(), packet.size());
    co_return packet.size();
  }

 private:
  Receiver<Result<IpPacket>> rx_;
  Sender<Unit> idle_;
};

class FakeWriteHalf final : public TunWriteHalf {
 public:
  explicit FakeWriteHalf(Sender<IpPacket> tx) : tx_(std::move(tx)) {}

  asio::awaitable<Result<void>> write(std::span<const std::uint8_t> packet) override {
    Bytes copy = Bytes::copy_of(packet);
    const bool sent = co_await tx_.send(std::move(copy));
    // A failed send means the `written` receiver is gone.
    if (!sent) co_return std::unexpected(Error::from_errno(EIO));
    co_return ok();
  }

 private:
  Sender<IpPacket> tx_;
};

}  // namespace

FakeTun make_fake_tun(std::string name, std::size_t mtu, std::size_t capacity) {
  auto [reads_tx, reads_rx] = channel<Result<IpPacket>>(capacity);
  auto [written_tx, written_rx] = channel<IpPacket>(capacity);
  auto [idle_tx, idle_rx] = channel<Unit>(capacity);
  AsyncTun tun(std::make_unique<FakeReadHalf>(std::move(reads_rx), std::move(idle_tx)),
               std::make_unique<FakeWriteHalf>(std::move(written_tx)));
  return FakeTun{TunDevice{std::move(tun), std::move(name), mtu}, std::move(reads_tx), std::move(written_rx),
                 std::move(idle_rx)};
}

}  // namespace vantrel::platform
