// The kernel's TUN driver behind the AsyncTun seam.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <type_traits>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "common/error.hpp"
#include "platform/src/tun/tun_io.hpp"

namespace vantrel::platform {

// What is applied to a new interface; nothing else is set (no peer or
// broadcast address, no owner, no persistence).
struct TunSettings {
  std::string name;
  asio::ip::address_v4 address;
  asio::ip::address_v4 netmask;
  std::uint16_t mtu = 0;
};

// Failures of open_tun that callers decide on by value, carried as
// Error::code().
enum class TunErrc { name_taken = 1 };  // another interface holds the name
std::error_code make_error_code(TunErrc e);

// Creates a new TUN-mode interface without packet-information header under
// `settings.name`, then sets address, netmask, MTU and the up and running
// flags, in that order, and registers it non-blocking with `ex`. It never
// takes over an existing interface: when any interface, TUN or not, already
// has the name, it fails with TunErrc::name_taken and changes nothing. The
// interface is not persistent: the kernel removes it when both halves of the
// result are gone. Any failure closes whatever this call opened; its error
// names the step, with the OS error as cause.
Result<AsyncTun> open_tun(const asio::any_io_executor& ex, const TunSettings& settings);

// The kernel device's write half on `fd`, a non-blocking descriptor it owns
// from here on (also when this fails), on which each write is one frame: a
// virtio-net header, then a packet or a merged run (offload.hpp). open_tun()
// makes the interface's; tests hand it a datagram socket instead.
Result<std::unique_ptr<TunWriteHalf>> tun_write_half(const asio::any_io_executor& ex, int fd);

}  // namespace vantrel::platform

template <>
struct std::is_error_code_enum<vantrel::platform::TunErrc> : std::true_type {};
