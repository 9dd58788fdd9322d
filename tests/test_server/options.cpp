/*
 * Turns the test server's command line into Options. CLI11 reads each flag into a local string or
 * list or straight into an Options field. parse_options then converts and checks the text values
 * with the ip, prefix and key helpers and fills in the rest of Options. A bad value becomes a
 * failed Result that carries a message, and nothing is printed here; only --help prints, and it
 * then exits the process.
 */
#include "tests/test_server/options.hpp"

#include <CLI/CLI.hpp>

#include <cstdlib>
#include <iostream>
#include <map>
#include <vector>

#include <fmt/format.h>

namespace vantrel::test_server {
namespace {

// Parses one address with net::parse_ip. On failure the message quotes the text as given.
Result<net::IpAddress> ip(const std::string& text) {
  if (auto a = net::parse_ip(text)) return *a;
  return fail(fmt::format("not an IP address: {}", text));
}

// "address/prefix".
Result<std::pair<net::IpAddress, unsigned>> prefix(const std::string& text) {
  const auto slash = text.find('/');
  if (slash == std::string::npos) return fail(fmt::format("not address/prefix: {}", text));
  auto a = ip(text.substr(0, slash));
  if (!a) return std::unexpected(a.error());
  const unsigned len = static_cast<unsigned>(std::strtoul(text.c_str() + slash + 1, nullptr, 10));
  if (len > 255) return fail(fmt::format("bad prefix length: {}", text));
  return std::pair{*a, len};
}

Result<Key32> key(const std::string& hex) {
  Key32 k{};
  // The key is 32 bytes, two hex digits for each byte. Each pair is parsed on its own, so the
  // count check together with the end check on each pair rejects input of the wrong length or with
  // stray characters.
  if (hex.size() != 64) return fail("--peer-key takes 64 hex digits");
  for (std::size_t i = 0; i < 32; ++i) {
    const std::string byte = hex.substr(2 * i, 2);
    char* end = nullptr;
    k[i] = static_cast<std::uint8_t>(std::strtoul(byte.c_str(), &end, 16));
    // strtoul must consume both characters of the pair. A character that is not a hex digit stops
    // it early and fails the whole key.
    if (end != byte.c_str() + 2) return fail("--peer-key takes 64 hex digits");
  }
  return k;
}

}  // namespace

Result<Options> parse_options(int argc, char** argv) {
  Options o;
  // The defaults listen on loopback with port 0 (any free port, which run later prints), use echo
  // mode and close gracefully.
  std::string listen = "127.0.0.1:0", assigned = "10.8.0.2", tun_address = "10.8.0.1/24", mode = "echo";
  std::string close_mode = "graceful";
  std::optional<std::string> peer_key;
  std::vector<std::string> routes, dns, fallbacks;
  CLI::App app("Vantrel test server: the server side of the tunnel protocol, for tests", "vantrel-test-server");
  app.add_option("--listen", listen, "address:port to listen on (port 0: any; the port is printed)");
  app.add_option("--tls-cert", o.tls_cert, "PEM certificate chain: serve TLS");
  app.add_option("--tls-key", o.tls_key, "PEM private key of --tls-cert");
  app.add_option("--peer-id", o.peer_id, "the only peer id accepted (default: any)");
  app.add_option("--peer-key", peer_key, "the only identity public key accepted, hex (default: any)");
  app.add_option("--reject-reason", o.reject_reason, "reason sent in a Reject");
  app.add_option("--assigned-ip", assigned, "address assigned to the client");
  app.add_option("--mtu", o.tunnel.mtu, "MTU announced to the client");
  app.add_option("--route", routes, "route announced (address/prefix), repeatable");
  app.add_option("--dns", dns, "DNS server announced, repeatable");
  app.add_option("--fallback", fallbacks, "fallback address announced, repeatable");
  app.add_option("--mode", mode, "echo: send each packet back; tun: terminate the tunnel on a TUN interface")
      ->check(CLI::IsMember({"echo", "tun"}));
  app.add_option("--tun-address", tun_address, "address/prefix of the TUN interface (tun mode)");
  app.add_option("--tun-mtu", o.tun_mtu, "MTU of the TUN interface (tun mode; default: --mtu)");
  app.add_option("--close-after", o.close_after, "close each connection this many seconds after its ServerHello");
  app.add_option("--junk-packets", o.junk_packets,
                 "right after the handshake, send this many sealed one-byte packets that no TUN interface takes");
  app.add_option("--close-mode", close_mode, "graceful | drop (no close_notify) | reset (RST)")
      ->check(CLI::IsMember({"graceful", "drop", "reset"}));
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    std::exit(0);
  } catch (const CLI::ParseError& e) {
    return fail(e.what());
  }

  auto sa = net::parse_socket_address(listen);
  if (!sa) return fail(fmt::format("--listen: not a socket address: {}", listen));
  o.listen = *sa;
  // A certificate without its key, or a key without its certificate, is refused. With neither set,
  // run skips start_tls and serves plain TCP.
  if (o.tls_cert.has_value() != o.tls_key.has_value()) return fail("--tls-cert and --tls-key go together");
  if (peer_key) {
    auto k = key(*peer_key);
    if (!k) return std::unexpected(k.error());
    o.peer_key = *k;
  }
  auto a = ip(assigned);
  if (!a) return std::unexpected(a.error());
  o.tunnel.assigned_ip = *a;
  for (const auto& r : routes) {
    auto p = prefix(r);
    if (!p) return std::unexpected(p.error());
    o.tunnel.routes.emplace_back(p->first, static_cast<std::uint8_t>(p->second));
  }
  for (const auto& d : dns) {
    auto x = ip(d);
    if (!x) return std::unexpected(x.error());
    o.tunnel.dns_servers.push_back(*x);
  }
  for (const auto& f : fallbacks) {
    auto x = ip(f);
    if (!x) return std::unexpected(x.error());
    o.tunnel.fallbacks.push_back(*x);
  }
  o.mode = mode == "tun" ? Mode::Tun : Mode::Echo;
  auto t = prefix(tun_address);
  // Unlike routes, the TUN address must be IPv4 with a prefix of at most 32, because start_tun
  // builds a 32-bit netmask from the prefix.
  if (!t || !t->first.is_v4() || t->second > 32) return fail("--tun-address takes an IPv4 address/prefix");
  o.tun_address = t->first;
  o.tun_prefix = t->second;
  static const std::map<std::string, CloseMode> kCloseModes = {
      {"graceful", CloseMode::Graceful}, {"drop", CloseMode::Drop}, {"reset", CloseMode::Reset}};
  // at() cannot throw here, since the IsMember check admitted only these three names.
  o.close_mode = kCloseModes.at(close_mode);
  return o;
}

}  // namespace vantrel::test_server
