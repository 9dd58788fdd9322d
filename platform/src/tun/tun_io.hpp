// The seam between an open TUN interface and the code that pumps packets
// through it.
//
// An AsyncTun is one open interface as two independent halves: the read half
// goes to the reader task, the write half stays with the device task. Each
// half waits for readiness on its own and is used from one strand only. The
// interface stays open while either half lives and closes when both are gone.
// The kernel device (linux_tun.hpp, with its offloads inside: offload.hpp)
// and the channel fake (test/fake_tun.hpp) both come in this shape.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "common/asio.hpp"
#include "common/bytes.hpp"
#include "common/error.hpp"

namespace vantrel::platform {

class TunReadHalf {
 public:
  virtual ~TunReadHalf() = default;
  // Reads one packet into `buf`, waiting until the interface is readable:
  // the number of bytes read, 0 at end of file, or the I/O error.
  virtual asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> buf) = 0;
};

class TunWriteHalf {
 public:
  virtual ~TunWriteHalf() = default;
  // Writes `packet` whole as one packet, waiting while the interface is not
  // writable. A write that takes fewer bytes than offered is an error.
  virtual asio::awaitable<Result<void>> write(std::span<const std::uint8_t> packet) = 0;
  // Writes `packets` in order, each whole as one packet as write() does;
  // `failed` hears of each packet that fails before the next is written.
  // The kernel device hands consecutive segments of one TCP flow over
  // together.
  // Borrows `packets` and `failed`: every caller awaits it at once.
  // NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
  virtual asio::awaitable<void> write_batch(std::span<const IpPacket> packets,
                                            const std::function<void(const Error&)>& failed) {
    for (const IpPacket& packet : packets) {
      auto written = co_await write(packet.span());
      if (!written) failed(written.error());
    }
  }
  // NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
};

class AsyncTun {
 public:
  AsyncTun(std::unique_ptr<TunReadHalf> reader, std::unique_ptr<TunWriteHalf> writer)
      : reader_(std::move(reader)), writer_(std::move(writer)) {}

  struct Halves {
    std::unique_ptr<TunReadHalf> reader;
    std::unique_ptr<TunWriteHalf> writer;
  };
  // Hands out both halves; this object is left empty.
  Halves split() && { return {std::move(reader_), std::move(writer_)}; }

 private:
  std::unique_ptr<TunReadHalf> reader_;
  std::unique_ptr<TunWriteHalf> writer_;
};

}  // namespace vantrel::platform
