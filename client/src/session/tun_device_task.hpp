// The TUN device task the session spawns once its interface exists.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "common/bytes.hpp"
#include "common/channel.hpp"
#include "platform/src/tun/tun_device.hpp"

namespace vantrel::client {

// Runs the device's packet pump until it ends (see TunDevice::run). The
// session drops the task's handle: it never joins or stops it.
boost::asio::awaitable<void> tun_device_task(platform::TunDevice device, Receiver<IpPacket> inbound_rx,
                                             Sender<IpPacket> outbound_tx);

}  // namespace vantrel::client
