#include "platform/src/tun/linux_tun.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/cancel.hpp"
#include "common/log_limit.hpp"
#include "platform/src/tun/offload.hpp"
#include "platform/src/tun/tun_device.hpp"

namespace vantrel::platform {
namespace {

using Descriptor = asio::posix::stream_descriptor;
// Errors come back as values, not exceptions.
constexpr auto kToken = asio::as_tuple(asio::use_awaitable);

// An owned file descriptor, closed on every exit path until released.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

// The current errno under `step`; call right after the failing call.
std::unexpected<Error> os_failure(const char* step) { return std::unexpected(Error::from_errno(errno).context(step)); }

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// After a direct call on the non-blocking descriptor failed with `err`:
// success when the call is to be made again, at once after EINTR, once
// `ready` holds when it would block. Any other errno, or a failed wait, is
// the error. Cancellation unwinds the task; every other error is a value.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the halves await it at once
asio::awaitable<Result<void>> ready_again(Descriptor& d, Descriptor::wait_type ready, int err) {
  if (err == EINTR) co_return ok();
  if (!would_block(err)) co_return std::unexpected(Error::from_errno(err));
  const auto [ec] = co_await d.async_wait(ready, kToken);
  if (is_cancellation(ec)) throw_if_cancelled(co_await asio::this_coro::cancellation_state);
  if (ec) co_return std::unexpected(Error::from(ec));
  co_return ok();
}

// Both halves make their system calls directly on the non-blocking
// descriptor and ask the runtime only to wait when it would block: while
// packets are waiting, each costs one system call and no trip through the
// runtime's queue.
//
// The interface offers the kernel TCP segmentation and checksum offloads
// (offload.hpp): a read may bring up to 64 KiB of one TCP flow, which the
// read half hands out segment by segment, as the kernel would have sent
// them; the write half hands consecutive segments of one flow to the kernel
// in one write.
class KernelReadHalf final : public TunReadHalf {
 public:
  explicit KernelReadHalf(Descriptor d) : d_(std::move(d)) {}

  asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> buf) override {
    for (;;) {
      if (frames_.pending()) co_return frames_.next(buf);
      const std::span<std::uint8_t> room = frames_.frame_buffer();
      const ssize_t n = ::read(d_.native_handle(), room.data(), room.size());
      if (n > 0) {
        frames_.take(static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0) co_return std::size_t{0};
      auto again = co_await ready_again(d_, Descriptor::wait_read, errno);
      if (!again) co_return std::unexpected(std::move(again.error()));
    }
  }

 private:
  Descriptor d_;
  OffloadReader frames_;
};

class KernelWriteHalf final : public TunWriteHalf {
 public:
  explicit KernelWriteHalf(Descriptor d)
      : d_(std::move(d)),
        refused_(d_.get_executor(), kTunLog, log::Level::Warn, "Merged TUN write refused", {.lines = 1}) {}

  asio::awaitable<Result<void>> write(std::span<const std::uint8_t> packet) override {
    if (packet.empty()) co_return ok();
    iovec iov[2] = {{const_cast<std::uint8_t*>(kPlainVnetHeader), kVnetHeaderSize},
                    {const_cast<std::uint8_t*>(packet.data()), packet.size()}};
    co_return co_await write_frame(std::span(iov), kVnetHeaderSize + packet.size());
  }

  // Borrows `packets` and `failed` as the interface allows: awaited at once.
  // NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
  asio::awaitable<void> write_batch(std::span<const IpPacket> packets,
                                    const std::function<void(const Error&)>& failed) override {
    for (const WriteRun& run : plan_writes(packets)) {
      const std::span<const IpPacket> group = packets.subspan(run.first, run.count);
      if (run.count > 1) {
        auto merged = co_await write_merged(group);
        if (merged) continue;
        // Nothing is lost, but a kernel that refuses every merged write
        // (or a header it cannot take) would cost every flow its speed.
        refused_("Merged TUN write of {} segments refused: {} — writing them one by one", run.count, merged.error());
      }
      // Alone, or the merged write was refused: each packet gets the
      // kernel's own verdict.
      for (const IpPacket& packet : group) {
        auto written = co_await write(packet.span());
        if (!written) failed(written.error());
      }
    }
  }
  // NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

 private:
  asio::awaitable<Result<void>> write_merged(std::span<const IpPacket> run) {
    const std::size_t header_len = tcp_ipv4_header_len(run.front());
    std::array<iovec, kMaxMergedSegments + 1> iov;
    std::size_t total = merged_header(run, header_);
    iov[0] = {header_.data(), total};
    for (std::size_t i = 0; i < run.size(); ++i) {
      const std::span<const std::uint8_t> payload = run[i].span().subspan(header_len);
      iov[i + 1] = {const_cast<std::uint8_t*>(payload.data()), payload.size()};
      total += payload.size();
    }
    co_return co_await write_frame(std::span(iov.data(), run.size() + 1), total);
  }

  // One write of the whole frame: the driver takes a packet whole or
  // refuses it, so a short write is never continued (the rest would be a
  // bogus packet).
  asio::awaitable<Result<void>> write_frame(std::span<const iovec> iov, std::size_t total) {
    for (;;) {
      const ssize_t n = ::writev(d_.native_handle(), iov.data(), static_cast<int>(iov.size()));
      if (n >= 0) {
        if (static_cast<std::size_t>(n) != total) co_return fail("failed to write whole buffer");
        co_return ok();
      }
      auto again = co_await ready_again(d_, Descriptor::wait_write, errno);
      if (!again) co_return std::unexpected(std::move(again.error()));
    }
  }

  Descriptor d_;
  std::array<std::uint8_t, kVnetHeaderSize + 120> header_{};  // a merged write's headers
  log::LimitedLog refused_;
};

// The created interface, and the kernel's refusal of the offloads if it
// refused them.
struct Created {
  Fd fd;
  std::optional<Error> offloads_refused;
};

class TunCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "vantrel tun"; }
  std::string message(int value) const override {
    return value == static_cast<int>(TunErrc::name_taken) ? "interface name in use" : "TUN error";
  }
};

Result<Created> create(const std::string& name) {
  if (name.empty() || name.size() >= IFNAMSIZ) return fail("interface name '" + name + "' is not 1-15 characters");
  Fd fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
  if (!fd) return os_failure("open /dev/net/tun");
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  // Exclusive: without it the kernel attaches to an idle persistent
  // interface of that name, and the settings below would change another
  // program's interface. The flag is the top bit of the short field.
  ifr.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI | IFF_VNET_HDR | IFF_TUN_EXCL);
  if (::ioctl(fd.get(), TUNSETIFF, &ifr) < 0) {
    const int err = errno;
    // EBUSY: an interface of any kind has the name; EEXIST: one took it
    // while the kernel made this one. The kernel's own text is kept.
    if (err != EBUSY && err != EEXIST) return os_failure("create interface");
    const std::string text = std::error_code(err, std::generic_category()).message();
    return std::unexpected(Error(text, TunErrc::name_taken).context("create interface"));
  }
  // Without the offloads every packet still comes and goes with a header
  // that asks for nothing.
  Created created{std::move(fd), std::nullopt};
  if (::ioctl(created.fd.get(), TUNSETOFFLOAD, static_cast<unsigned long>(TUN_F_CSUM | TUN_F_TSO4)) < 0) {
    created.offloads_refused = Error::from_errno(errno);
  }
  return created;
}

void put_ipv4(sockaddr& dst, const asio::ip::address_v4& a) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(a.to_uint());
  std::memcpy(&dst, &sin, sizeof sin);
}

// Address, netmask, MTU, then up and running, through an AF_INET socket.
Result<void> configure(const TunSettings& s) {
  Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock) return os_failure("open control socket");
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, s.name.data(), s.name.size());
  put_ipv4(ifr.ifr_addr, s.address);
  if (::ioctl(sock.get(), SIOCSIFADDR, &ifr) < 0) return os_failure("set address");
  put_ipv4(ifr.ifr_netmask, s.netmask);
  if (::ioctl(sock.get(), SIOCSIFNETMASK, &ifr) < 0) return os_failure("set netmask");
  ifr.ifr_mtu = s.mtu;
  if (::ioctl(sock.get(), SIOCSIFMTU, &ifr) < 0) {
    const int err = errno;
    return std::unexpected(Error::from_errno(err).context(fmt::format("set MTU {}", s.mtu)));
  }
  if (::ioctl(sock.get(), SIOCGIFFLAGS, &ifr) < 0) return os_failure("read interface flags");
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  if (::ioctl(sock.get(), SIOCSIFFLAGS, &ifr) < 0) return os_failure("bring interface up");
  return ok();
}

// Hands `fd` to the runtime; it is closed on failure.
Result<Descriptor> register_fd(const asio::any_io_executor& ex, Fd fd) {
  Descriptor d(ex);
  boost::system::error_code ec;
  d.assign(fd.get(), ec);
  if (ec) return std::unexpected(Error::from(ec).context("register with the runtime"));
  fd.release();
  return d;
}

}  // namespace

std::error_code make_error_code(TunErrc e) {
  static const TunCategory category;
  return {static_cast<int>(e), category};
}

Result<AsyncTun> open_tun(const asio::any_io_executor& ex, const TunSettings& settings) {
  auto created = create(settings.name);
  if (!created) return std::unexpected(std::move(created.error()));
  Fd& fd = created->fd;
  if (auto r = configure(settings); !r) return std::unexpected(std::move(r.error()));
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) return os_failure("set non-blocking");
  // One descriptor per half, so that each registers and waits on its own;
  // both refer to the one open interface.
  Fd dup(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!dup) return os_failure("duplicate descriptor");
  auto reader = register_fd(ex, std::move(dup));
  if (!reader) return std::unexpected(std::move(reader.error()));
  auto writer = tun_write_half(ex, fd.release());
  if (!writer) return std::unexpected(std::move(writer.error()));
  if (created->offloads_refused) {
    kTunLog.warn("TUN offloads refused on {}: {} — the host hands its packets over one by one", settings.name,
                 *created->offloads_refused);
  }
  kTunLog.debug("Configured {}: address {}, netmask {}, MTU {}, up; checksum and segmentation offloads {}",
                settings.name, settings.address.to_string(), settings.netmask.to_string(), settings.mtu,
                created->offloads_refused ? "off" : "on");
  return AsyncTun(std::make_unique<KernelReadHalf>(std::move(*reader)), std::move(*writer));
}

Result<std::unique_ptr<TunWriteHalf>> tun_write_half(const asio::any_io_executor& ex, int fd) {
  auto d = register_fd(ex, Fd(fd));
  if (!d) return std::unexpected(std::move(d.error()));
  return std::make_unique<KernelWriteHalf>(std::move(*d));
}

}  // namespace vantrel::platform
