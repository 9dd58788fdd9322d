#include "platform/src/tun/tun_device.hpp"

#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "common/log_limit.hpp"
#include "common/runtime.hpp"
#include "common/select.hpp"
#include "platform/src/tun/linux_tun.hpp"

namespace vantrel::platform {
namespace {

const asio::ip::address_v4 kNetmask({255, 255, 255, 0});

// The device task. Owns the write half, the reader's channel and both
// session channel ends; the reader task owns the read half.
asio::awaitable<void> device_loop(TunDevice dev, Receiver<IpPacket> inbound_rx, Sender<IpPacket> outbound_tx) {
  kTunLog.info("TUN device loop started");
  AsyncTun::Halves halves = std::move(dev.device).split();
  std::unique_ptr<TunWriteHalf> writer = std::move(halves.writer);
  std::pair<Sender<IpPacket>, Receiver<IpPacket>> internal = channel<IpPacket>(kTunReaderQueue);
  Receiver<IpPacket> reader_rx = std::move(internal.second);
  spawn(Runtime::current().strand(), tun_reader_task(dev.mtu, std::move(halves.reader), std::move(internal.first)));

  // A closed inbound channel drops out of the wait; the reader goes on.
  ItemsOf<IpPacket> inbound_items{inbound_rx};
  std::vector<IpPacket> batch;
  batch.reserve(kTunWriteBatch);
  // A peer can make every packet it sends fail here: bounded.
  log::LimitedLog write_errors(co_await asio::this_coro::executor, kTunLog, log::Level::Error, "TUN write error");
  const std::function<void(const Error&)> log_write_error = [&write_errors](const Error& e) {
    write_errors("TUN write error: {}", e);
  };
  for (;;) {
    const std::size_t chosen = co_await select(reader_rx, inbound_items);
    if (chosen == 0) {
      auto packet = reader_rx.try_receive();
      if (!packet) {
        if (packet.error() == TryRecvError::Empty) continue;
        kTunLog.info("TUN reader task exited");
        co_return;
      }
      // Receiver gone: expected at shutdown; the packet is dropped silently.
      const bool sent = co_await outbound_tx.send(std::move(*packet));
      if (!sent) co_return;
    } else {
      // Every packet already waiting goes in one turn, in order.
      batch.clear();
      while (batch.size() < kTunWriteBatch) {
        auto packet = inbound_rx.try_receive();
        if (!packet) break;
        batch.push_back(std::move(*packet));
      }
      // Recoverable: a packet that fails is lost, the pump goes on.
      co_await writer->write_batch(batch, log_write_error);
    }
  }
}

// The error once every name was in use; `last` is tun99's failure. The
// caller puts "Failed to create TUN device: " in front.
Error all_names_taken(const Error& last) {
  return Error(
      fmt::format("all interface numbers 0-{} are in use or unavailable (last: {})", kTunNameCount - 1, last.full()),
      last.code());
}

}  // namespace

asio::awaitable<void> TunDevice::run(Receiver<IpPacket> inbound_rx, Sender<IpPacket> outbound_tx) && {
  // Not a coroutine itself: the device moves into the loop's frame now, so
  // the caller's object may go away before the loop runs.
  return device_loop(std::move(*this), std::move(inbound_rx), std::move(outbound_tx));
}

asio::awaitable<void> tun_reader_task(std::size_t mtu, std::unique_ptr<TunReadHalf> read_half,
                                      Sender<IpPacket> reader_tx) {
  const std::size_t capacity = mtu + kTunReadHeadroom;
  for (;;) {
    auto buf = std::make_shared_for_overwrite<std::uint8_t[]>(capacity);
    const Result<std::size_t> n = co_await read_half->read(std::span(buf.get(), capacity));
    // Both ends are final: nothing restarts the reader.
    if (!n) {
      kTunLog.error("TUN read error: {}", n.error());
      co_return;
    }
    if (*n == 0) {
      kTunLog.info("TUN device closed");
      co_return;
    }
    IpPacket packet = Bytes::adopt(std::move(buf), *n);
    // Device task gone: expected at shutdown; end without an event.
    const bool sent = co_await reader_tx.send(std::move(packet));
    if (!sent) co_return;
  }
}

Result<TunDevice> create_tun_device(const net::IpAddress& assigned_ip, std::uint16_t mtu) {
  if (!assigned_ip.is_v4()) {
    return fail("TUN interface takes an IPv4 address only, not " + net::address_text(assigned_ip));
  }
  const asio::any_io_executor ex = Runtime::current().context().get_executor();
  std::optional<Error> last;
  for (int n = 0; n < kTunNameCount; ++n) {
    std::string name = fmt::format("tun{}", n);
    auto tun = open_tun(ex, TunSettings{.name = name, .address = assigned_ip.to_v4(), .netmask = kNetmask, .mtu = mtu});
    if (tun) {
      kTunLog.info("Created TUN interface: {}", name);
      return TunDevice{std::move(*tun), std::move(name), mtu};
    }
    // The outermost message carries the whole reason: the caller logs only it.
    if (tun.error().code() != TunErrc::name_taken) {
      return std::unexpected(Error(fmt::format("{}: {}", name, tun.error().full()), tun.error().code()));
    }
    kTunLog.debug("Failed to create {}: {}, trying next...", name, tun.error().full());
    last = std::move(tun.error());
  }
  return std::unexpected(all_names_taken(*last));
}

}  // namespace vantrel::platform
