// A TUN interface made of channels, for tests of code that drives a
// TunDevice without the kernel.
//
// Each item sent on `reads` is the outcome of one read of the device: a
// packet "the host wrote into the interface", or an error the read reports.
// Once every `reads` sender is gone and the queue is drained, reads report
// end of file. A read that finds nothing queued first sends an item on
// `idle_reads` (none while it is full), then waits. Every packet the device
// writes is recorded on `written`, in order; a write waits while `written`
// is full and fails once its receiver is gone.
#pragma once

#include <cstddef>
#include <string>

#include "common/bytes.hpp"
#include "common/channel.hpp"
#include "common/error.hpp"
#include "platform/src/tun/tun_device.hpp"

namespace vantrel::platform {

struct FakeTun {
  TunDevice device;
  Sender<Result<IpPacket>> reads;
  Receiver<IpPacket> written;
  Receiver<Unit> idle_reads;
};

FakeTun make_fake_tun(std::string name = "tun0", std::size_t mtu = 1400, std::size_t capacity = 1024);

}  // namespace vantrel::platform
