// The tunnel's TUN interface and the two actors that pump its packets.
//
// Outgoing road: the reader task reads one packet per read into a fresh
// buffer of MTU + 100 bytes, which becomes the IpPacket, and hands it over
// the internal channel to the device task, which sends it on the outbound
// channel. Each packet is copied once on the way: the kernel device reads
// what the kernel hands over (with the offloads, up to 64 KiB of one TCP
// flow) into a frame buffer of its own and copies each packet, or each
// segment cut from it, into the reader's buffer. Incoming road: the device
// task takes the packets waiting on the inbound channel and writes them to
// the interface in order, each whole (the kernel device hands consecutive
// segments of one TCP flow over together). Bounded channels carry the
// backpressure: while the device task waits for room on the outbound
// channel or for a write, it serves nothing else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/bytes.hpp"
#include "common/channel.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "common/net.hpp"
#include "platform/src/tun/tun_io.hpp"

namespace vantrel::platform {

inline constexpr log::Target kTunLog("vantrel_platform::tun");

// Names tried are "tun0" up to "tun{kTunNameCount - 1}".
inline constexpr int kTunNameCount = 100;
// Every read buffer is this much larger than the interface MTU.
inline constexpr std::size_t kTunReadHeadroom = 100;
// Capacity of the channel from the reader task to the device task.
inline constexpr std::size_t kTunReaderQueue = 64;
// Packets the device task takes from the inbound channel per turn.
inline constexpr std::size_t kTunWriteBatch = 64;

// The open TUN interface, moved whole from its creator to the device task.
struct TunDevice {
  AsyncTun device;
  std::string name;  // "tun{n}"
  std::size_t mtu = 0;

  // The device task's loop; consumes the device and both channel ends, and
  // spawns the reader task on its own strand (never joined). Writes every
  // packet from `inbound_rx` to the interface and forwards every packet the
  // reader reads to `outbound_tx`. Ends when the reader has ended or
  // `outbound_tx`'s receiver is gone; a closed `inbound_rx` does not end it.
  asio::awaitable<void> run(Receiver<IpPacket> inbound_rx, Sender<IpPacket> outbound_tx) &&;
};

// Creates the first of tun0 to tun99 that no interface holds, with
// `assigned_ip`/24, `mtu` and the up state; an existing interface is never
// taken over. Only a name in use sends it on to the next name. Any other
// failure would fail alike on every name (no right to create interfaces, a
// setting the kernel refuses), so it ends the search at once with the name,
// the step and the kernel's reason ("tun0: set MTU 0: Invalid argument"),
// carrying that failure's code. When every name is in use: "all interface
// numbers 0-99 are in use or unavailable (last: ...)". Fails at once,
// trying nothing, for an IPv6 address. Needs a current Runtime; makes only
// system calls.
Result<TunDevice> create_tun_device(const net::IpAddress& assigned_ip, std::uint16_t mtu);

// The reader task: one read per packet into a new buffer of `mtu` + 100
// bytes, sent on `reader_tx` waiting for room. Ends on end of file, on a read
// error, or when `reader_tx`'s receiver is gone (dropping the packet in hand).
asio::awaitable<void> tun_reader_task(std::size_t mtu, std::unique_ptr<TunReadHalf> read_half,
                                      Sender<IpPacket> reader_tx);

}  // namespace vantrel::platform
