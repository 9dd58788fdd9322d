// The small world an end-to-end test runs in:
//
//   client namespace (the test process's own)        server namespace (named)
//     up0 192.0.2.2/24  ───────────── veth ───────────── up1 192.0.2.1/24
//     default via 192.0.2.1 metric 100                   vantrel-test-server on 192.0.2.1 in TUN
//                                                        mode; its tun0 (10.8.0.1/24) sits in a
//                                                        namespace of its own
//
// plus a private D-Bus with the fake resolved and logind, and a resolvectl
// stand-in. The host default route has metric 100, as a DHCP client would
// give it, so that the client's full-tunnel route (metric 50) wins. IPv6 is
// off in the client namespace so that its routing table changes only when
// the client changes it.
//
// Construct it before the Runtime: the test's main thread moves into the
// fresh client namespace, where every worker, the client binary and every
// command the test runs then live. The kernel removes that namespace when
// the test process exits; the destructor removes the rest (the server
// namespace, the bus and its services, the stand-in). The system bus
// address and PATH of this process point at the test equipment while it
// lives, with the system directories after the stand-in so that the test's
// own commands (ip, ping) are found.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/dbus/private_bus.hpp"
#include "tests/dbus/resolvectl_stand_in.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/netns.hpp"
#include "tests/test_server/test_server_process.hpp"

namespace vantrel::testing {

inline constexpr const char* kServerAddress = "192.0.2.1";
// An address of the server namespace reached through the client's IPv6
// default route, once Topology::enable_ipv6 has run.
inline constexpr const char* kIpv6Beyond = "2001:db8:9::1";
inline constexpr const char* kPeerId = "laptop-7";

// What a test server started by Topology::start_server differs in.
struct ServerSettings {
  // Further arguments: routes, DNS servers, fallbacks, --reject-reason...
  explicit ServerSettings(std::vector<std::string> extra_args = {}) : extra(std::move(extra_args)) {}
  ServerSettings& on_port(std::uint16_t p) {
    port = p;
    return *this;
  }
  // An address of the server namespace other than kServerAddress (IPv4 or
  // IPv6); the test puts it there.
  ServerSettings& listening_on(std::string address) {
    listen_address = std::move(address);
    return *this;
  }
  ServerSettings& assigning(std::string ip) {
    assigned_ip = std::move(ip);
    return *this;
  }
  ServerSettings& accepting_only(std::string public_key_hex) {
    peer_key = std::move(public_key_hex);
    return *this;
  }

  std::vector<std::string> extra;
  std::uint16_t port = 0;  // 0: any
  std::string listen_address = kServerAddress;
  std::string assigned_ip = "10.8.0.2";
  // The only identity key accepted; the topology's identity when absent.
  std::optional<std::string> peer_key;
};

class Topology {
 public:
  Topology();
  ~Topology();
  Topology(const Topology&) = delete;
  Topology& operator=(const Topology&) = delete;

  // The client identity the servers started here accept.
  const TestIdentity& identity() const { return identity_; }

  // A TUN-mode server on 192.0.2.1 (or the settings' listen_address) in the
  // server namespace, with its tunnel end 10.8.0.1/24, accepting peer id
  // kPeerId; its endpoint() is 192.0.2.1:<port>, an IPv6 address in
  // brackets.
  std::unique_ptr<TestServer> start_server(const ServerSettings& settings = ServerSettings()) const;

  // The namespace the servers run in, for commands on their side of the link.
  const NamedNetns& server_netns() const { return server_; }

  const FakeBusService& services() const { return *services_; }
  FakeBusService& services() { return *services_; }
  const ResolvectlStandIn& resolvectl() const { return resolvectl_; }
  ResolvectlStandIn& resolvectl() { return resolvectl_; }
  const std::string& bus_address() const { return bus_.address(); }

  // The environment of a client binary: this bus, PATH holding only the
  // stand-in, no colours, and `log_filter` as the log filter (unset when
  // absent).
  ChildOptions client_environment(std::optional<std::string> log_filter = std::nullopt) const;

  // Replaces the client's default route by one with `metric`; 0 is what
  // ifupdown and many DHCP set-ups give, below the VPN's 50.
  static void set_host_default_metric(unsigned metric);

  // IPv6 on in the client namespace, for the tests that need it (duplicate
  // address detection off, so that the table settles at once): up0
  // 2001:db8:2::2/64 and a default route via up1's 2001:db8:2::1, behind
  // which the server namespace holds kIpv6Beyond.
  void enable_ipv6() const;

  // Every route of every table, as `ip -j` prints them.
  static std::string route_table();
  // The IPv4 routes with metric 50, one line each, in the kernel's order.
  static std::vector<std::string> vpn_routes();
  // The device the kernel would send a packet for `address` out of.
  static std::string route_device(const std::string& address);
  // The IPv4 addresses of `dev` ("10.8.0.2/24"); empty when it does not exist.
  static std::vector<std::string> ipv4_addresses(const std::string& dev);
  // The interface index of `dev` in the client namespace, 0 when none.
  static unsigned link_index(const std::string& dev);

  // The links whose DNS the fake resolved still holds set: a SetLinkDNS or
  // SetLinkDomains not followed by a RevertLink of the same link.
  std::vector<std::string> links_with_dns_set() const;

 private:
  struct EnterClientNetns {
    EnterClientNetns();
  };

  SavedEnvironment saved_{{"PATH", "DBUS_SYSTEM_BUS_ADDRESS"}};
  EnterClientNetns client_;
  NamedNetns server_{"vantrel-e2e"};
  PrivateBus bus_;
  std::optional<FakeBusService> services_;
  ResolvectlStandIn resolvectl_;
  TestIdentity identity_ = TestIdentity::generate();
};

// Whether `texts` occur in `lines` in this order, each in a later line than
// the one before; the first text missing, or nullopt when all were found.
std::optional<std::string> missing_in_order(const std::vector<std::string>& lines,
                                            const std::vector<std::string>& texts);

}  // namespace vantrel::testing
