/*
 * Builds the pair of network namespaces an end-to-end test runs in, and offers helpers that read
 * the client namespace's routes, addresses and links by running `ip` and parsing its text output.
 * Members are set up in their declared order. client_ switches this thread into a fresh namespace
 * with IPv6 off before the server namespace, the bus and the services exist. The constructor body
 * then wires the veth pair across both namespaces and points PATH at resolvectl_'s directory.
 * Servers started later run through `ip netns exec` in the server namespace. links_with_dns_set
 * replays the calls the fake services recorded.
 */
#include "tests/e2e/topology.hpp"

#include <net/if.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <stdexcept>

namespace vantrel::testing {

// Runs as the initialiser of client_, so it comes before every later member. Turning IPv6 off for
// all, default and lo keeps any IPv6 address or route out of the new namespace until a test calls
// enable_ipv6.
Topology::EnterClientNetns::EnterClientNetns() {
  enter_fresh_netns();
  sh_ok(
      "sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1 "
      "net.ipv6.conf.lo.disable_ipv6=1");
}

// The body runs after every member is built, so server_ already exists and the veth peer up1 can
// be moved into it by name.
Topology::Topology() {
  // No address generation on the uplink: should a test turn IPv6 on, a
  // link-local address would add routes whenever its DAD ends.
  sh_ok("ip link add up0 type veth peer name up1 netns " + server_.name() +
        " && ip link set up0 addrgenmode none && ip addr add 192.0.2.2/24 dev up0 && ip link set up0 up"
        " && ip route add default via 192.0.2.1 dev up0 metric 100");
  server_.exec_ok("ip addr add 192.0.2.1/24 dev up1 && ip link set up1 up");
  FakeServiceOptions resolved_and_logind;
  resolved_and_logind.login1 = true;
  // services_ is an optional so that it is built only here, after bus_ is ready, with login1
  // turned on in its options.
  services_.emplace(bus_, std::move(resolved_and_logind));
  bus_.use_as_system_bus();
  // Overwrite is 1, replacing the PATH that saved_ recorded; resolvectl_'s directory comes first,
  // so its resolvectl shadows any system one.
  setenv("PATH", (resolvectl_.dir() + ":/usr/sbin:/usr/bin:/sbin:/bin").c_str(), 1);
}

Topology::~Topology() = default;

std::unique_ptr<TestServer> Topology::start_server(const ServerSettings& s) const {
  const bool v6 = s.listen_address.find(':') != std::string::npos;
  const std::string host = v6 ? "[" + s.listen_address + "]" : s.listen_address;
  std::vector<std::string> args = {"--listen",      host + ":" + std::to_string(s.port),
                                   "--mode",        "tun",
                                   "--tun-address", "10.8.0.1/24",
                                   "--assigned-ip", s.assigned_ip,
                                   "--peer-id",     kPeerId,
                                   "--peer-key",    s.peer_key.value_or(identity_.public_hex)};
  // The settings' extra arguments go after the fixed ones.
  args.insert(args.end(), s.extra.begin(), s.extra.end());
  // ip is looked up by absolute path in the system directories, so the launch does not depend on
  // the PATH set in the constructor.
  return std::make_unique<TestServer>(
      args, TestServerLaunch{.prefix = {system_program("ip"), "netns", "exec", server_.name()}, .host = host});
}

ChildOptions Topology::client_environment(std::optional<std::string> log_filter) const {
  ChildOptions o;
  // PATH here holds only resolvectl_'s directory, so the client finds no other program by bare
  // name.
  o.env = {{"DBUS_SYSTEM_BUS_ADDRESS", bus_.address()},
           {"PATH", resolvectl_.dir()},
           {"NO_COLOR", "1"},
           {"VANTREL_LOG", std::move(log_filter)}};
  return o;
}

void Topology::set_host_default_metric(unsigned metric) {
  // With `&&`, the new route is added only once the old default on up0 is gone, so two defaults on
  // up0 never coexist.
  sh_ok("ip route del default dev up0 && ip route add default via 192.0.2.1 dev up0 metric " + std::to_string(metric));
}

void Topology::enable_ipv6() const {
  std::string dad_off;
  // accept_dad=0 for all, default, lo and up0 goes into the same sysctl command, ahead of the
  // disable_ipv6 settings.
  for (const char* dev : {"all", "default", "lo", "up0"}) {
    dad_off += std::string(" net.ipv6.conf.") + dev + ".accept_dad=0";
  }
  sh_ok("sysctl -qw" + dad_off +
        " net.ipv6.conf.all.disable_ipv6=0 net.ipv6.conf.default.disable_ipv6=0 net.ipv6.conf.lo.disable_ipv6=0");
  sh_ok("ip addr add 2001:db8:2::2/64 dev up0 nodad && ip -6 route add default via 2001:db8:2::1 dev up0 metric 1024");
  // Only up1 gets IPv6 on the server side. kIpv6Beyond sits on the server's loopback as a /128, so
  // the client reaches it only through its default route via 2001:db8:2::1.
  server_.exec_ok(
      "sysctl -qw net.ipv6.conf.up1.disable_ipv6=0 && ip addr add 2001:db8:2::1/64 dev up1 nodad && "
      "ip addr add " +
      std::string(kIpv6Beyond) + "/128 dev lo");
}

std::string Topology::route_table() { return sh_ok("ip -j route show table all"); }

std::vector<std::string> Topology::vpn_routes() {
  // Filtering by metric would drop the metric from the lines themselves.
  std::vector<std::string> out;
  for (auto& line : nonempty_lines(sh_ok("ip -4 -o route show table all"))) {
    // 10 is the length of " metric 50". "… metric 50" at the end of a line, or followed by a
    // space, matches. "… metric 500" does not, because the next character is '0'.
    const auto at = line.find(" metric 50");
    if (at != std::string::npos && (at + 10 == line.size() || line[at + 10] == ' ')) out.push_back(std::move(line));
  }
  return out;
}

std::string Topology::route_device(const std::string& address) {
  const std::string out = sh_ok("ip -4 -o route get " + address);
  const auto at = out.find(" dev ");
  if (at == std::string::npos) return {};
  const auto start = at + 5;
  return out.substr(start, out.find(' ', start) - start);
}

std::vector<std::string> Topology::ipv4_addresses(const std::string& dev) {
  // sh rather than sh_ok: a nonzero status, as for a device that does not exist, gives an empty
  // list.
  const auto r = sh("ip -4 -o addr show dev " + dev);
  std::vector<std::string> out;
  if (r.status != 0) return out;
  for (const auto& line : nonempty_lines(r.out)) {
    const auto at = line.find(" inet ");
    if (at == std::string::npos) continue;
    const auto start = at + 6;
    out.push_back(line.substr(start, line.find(' ', start) - start));
  }
  return out;
}

// if_nametoindex looks the name up in the calling thread's namespace and returns 0 when no
// interface has that name.
unsigned Topology::link_index(const std::string& dev) { return ::if_nametoindex(dev.c_str()); }

std::vector<std::string> Topology::links_with_dns_set() const {
  // Keyed by link, so the last relevant call for each link decides its state, and the result comes
  // out sorted by link name rather than in call order.
  std::map<std::string, bool> set;
  for (const auto& call : services_->calls()) {
    // Each call reads "Member rest", and the link is rest up to its first comma. "SetLinkDNS 5,…"
    // gives link "5". A call with no space has an empty rest and an empty link.
    const auto blank = call.find(' ');
    const std::string member = call.substr(0, blank);
    const std::string rest = blank == std::string::npos ? "" : call.substr(blank + 1);
    const std::string link = rest.substr(0, rest.find(','));
    if (member == "SetLinkDNS" || member == "SetLinkDomains") set[link] = true;
    if (member == "RevertLink") set[link] = false;
  }
  std::vector<std::string> out;
  for (const auto& [link, is_set] : set) {
    if (is_set) out.push_back(link);
  }
  return out;
}

std::optional<std::string> missing_in_order(const std::vector<std::string>& lines,
                                            const std::vector<std::string>& texts) {
  // The iterator only moves forward, and it steps past each matched line, so every text must match
  // a line strictly after the previous match. With lines {"a b"} and texts {"a","b"}, the result
  // is "b". With no texts, the result is nullopt.
  auto line = lines.begin();
  for (const auto& text : texts) {
    while (line != lines.end() && line->find(text) == std::string::npos) ++line;
    if (line == lines.end()) return text;
    ++line;
  }
  return std::nullopt;
}

}  // namespace vantrel::testing
