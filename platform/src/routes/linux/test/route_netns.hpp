// A network namespace shaped like a client host, for route tests against the
// real kernel. Construct it before the Runtime: the test's main thread moves
// into a fresh namespace, where every worker and command then lives.
//
//   up0 192.0.2.2/24 (veth, peer up1), default via 192.0.2.1 metric 100
//   tun7 10.8.0.2/24 (TUN held open by this object, so its carrier is up)
//
// The default route has the metric a DHCP client gives a laptop's uplink,
// which the VPN's (50) beats; set_host_default_metric changes it.
// IPv6 is off so that the routing table changes only when a test changes it;
// enable_ipv6 turns it on for the tests of the IPv6 block.
// The kernel removes the namespace when the test process exits.
#pragma once

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/netns.hpp"

namespace vantrel::platform::testing {

class RouteNetns {
 public:
  static constexpr const char* kTun = "tun7";

  RouteNetns() {
    vantrel::testing::enter_fresh_netns();
    vantrel::testing::sh_ok(
        "sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1 "
        "net.ipv6.conf.lo.disable_ipv6=1");
    vantrel::testing::sh_ok(
        "ip link add up0 type veth peer name up1 && ip link set up1 up && ip link set up0 up && "
        "ip addr add 192.0.2.2/24 dev up0 && ip route add default via 192.0.2.1 dev up0 metric 100");
    open_tun();
    vantrel::testing::sh_ok(std::string("ip addr add 10.8.0.2/24 dev ") + kTun + " && ip link set " + kTun + " up");
  }
  ~RouteNetns() { close_tun(); }
  RouteNetns(const RouteNetns&) = delete;
  RouteNetns& operator=(const RouteNetns&) = delete;

  // Closing the TUN device removes the interface and its routes.
  void close_tun() {
    if (tun_fd_ >= 0) ::close(tun_fd_);
    tun_fd_ = -1;
  }

  // Replaces the uplink's default route by one with `metric`.
  static void set_host_default_metric(unsigned metric) {
    vantrel::testing::sh_ok("ip route del default dev up0 && ip route add default via 192.0.2.1 dev up0 metric " +
                            std::to_string(metric));
  }
  // IPv6 on, without duplicate address detection so that the table settles
  // at once: up0 2001:db8:2::2/64, default via 2001:db8:2::1 metric 1024 as
  // router advertisements give it.
  static void enable_ipv6() {
    std::string dad_off;
    for (const char* dev : {"all", "default", "up0", "up1", kTun}) {
      dad_off += std::string(" net.ipv6.conf.") + dev + ".accept_dad=0";
    }
    vantrel::testing::sh_ok("sysctl -qw" + dad_off +
                            " net.ipv6.conf.all.disable_ipv6=0 net.ipv6.conf.default.disable_ipv6=0"
                            " net.ipv6.conf.lo.disable_ipv6=0");
    vantrel::testing::sh_ok(
        "ip addr add 2001:db8:2::2/64 dev up0 nodad && ip -6 route add default via 2001:db8:2::1 dev up0 metric 1024");
  }

  // The device the kernel would send a packet for `address` out of; empty
  // when it has no route (an IPv6 address in the block, for one).
  static std::string route_device(const std::string& address) {
    const auto r = vantrel::testing::sh("ip -o route get " + address);
    if (r.status != 0) return {};
    const std::string& out = r.out;
    const auto at = out.find(" dev ");
    if (at == std::string::npos) return {};
    return out.substr(at + 5, out.find(' ', at + 5) - at - 5);
  }

  // Looked up in the calling thread's namespace (sysfs shows the host's).
  static std::uint32_t tun_index() { return ::if_nametoindex(kTun); }
  // Every IPv4 and IPv6 route of every table, as `ip -j` prints them.
  static std::string table() { return vantrel::testing::sh_ok("ip -j route show table all"); }
  // The IPv4 routes with metric 50, one line each, in the kernel's order.
  static std::vector<std::string> vpn_routes() {
    return vantrel::testing::nonempty_lines(vantrel::testing::sh_ok("ip -4 -o route show table all metric 50"));
  }

 private:
  void open_tun() {
    tun_fd_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (tun_fd_ < 0) throw std::runtime_error(std::string("open /dev/net/tun: ") + std::strerror(errno));
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, kTun, IFNAMSIZ - 1);
    if (::ioctl(tun_fd_, TUNSETIFF, &ifr) != 0)
      throw std::runtime_error(std::string("TUNSETIFF: ") + std::strerror(errno));
  }

  int tun_fd_ = -1;
};

}  // namespace vantrel::platform::testing
