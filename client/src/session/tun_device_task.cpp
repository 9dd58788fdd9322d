/*
 * Moves the device and both packet channels into TunDevice::run and completes when that pump
 * returns.
 */
#include "client/src/session/tun_device_task.hpp"

namespace vantrel::client {

boost::asio::awaitable<void> tun_device_task(platform::TunDevice device, Receiver<IpPacket> inbound_rx,
                                             Sender<IpPacket> outbound_tx) {
  co_await std::move(device).run(std::move(inbound_rx), std::move(outbound_tx));
}

}  // namespace vantrel::client
