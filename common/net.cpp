/*
 * Parses and prints network addresses and host:port endpoints, and resolves host names. IPv4 text
 * is parsed by hand with strict rules, IPv6 text goes through inet_pton, and IPv6 output is
 * compressed here with "::". Endpoint text is split into host and port, either around brackets or
 * at its first colon, and the host is then read as an address or checked as a DNS name. Name
 * lookup runs getaddrinfo in a blocking function, and a coroutine wrapper hands that function to
 * spawn_blocking.
 */
#include "common/net.hpp"

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "common/runtime.hpp"

namespace vantrel::net {

std::optional<asio::ip::address_v4> parse_ipv4(std::string_view text) {
  std::array<unsigned char, 4> bytes{};
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    std::size_t n = 0;
    while (n < text.size() && n < 4 && text[n] >= '0' && text[n] <= '9') ++n;
    // The digit scan stops at four, so a part with four or more digits shows up here as n > 3. "0"
    // passes, but "00" and "012" fail.
    if (n == 0 || n > 3 || (n > 1 && text[0] == '0')) return std::nullopt;
    unsigned value = 0;
    // The digits have already been checked, so this cannot fail; three digits give at most 999,
    // which the next line rejects when it is over 255.
    std::from_chars(text.data(), text.data() + n, value);
    if (value > 255) return std::nullopt;
    bytes[i] = static_cast<unsigned char>(value);
    text.remove_prefix(n);
  }
  if (!text.empty()) return std::nullopt;
  return asio::ip::address_v4(bytes);
}

std::optional<IpAddress> parse_ip(std::string_view text) {
  // Dotted-quad text comes back as IPv4 and is never tried as IPv6.
  if (auto v4 = parse_ipv4(text)) return IpAddress(*v4);
  // Text longer than 45 characters is rejected before it is copied.
  if (text.empty() || text.size() > 45) return std::nullopt;
  // inet_pton needs a NUL-terminated string, so the view is copied first.
  std::string s(text);
  asio::ip::address_v6::bytes_type b{};
  if (inet_pton(AF_INET6, s.c_str(), b.data()) != 1) return std::nullopt;
  return IpAddress(asio::ip::address_v6(b));
}

std::string address_text(const IpAddress& addr) {
  if (addr.is_v4()) return addr.to_v4().to_string();
  auto b = addr.to_v6().to_bytes();
  std::array<unsigned, 8> g{};
  // Each 16-bit group is built big-endian from its byte pair.
  for (int i = 0; i < 8; ++i) g[i] = (unsigned(b[2 * i]) << 8) | b[2 * i + 1];
  // IPv4-mapped addresses keep the dotted tail.
  if (g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xffff) {
    return fmt::format("::ffff:{}.{}.{}.{}", b[12], b[13], b[14], b[15]);
  }
  // The longest run of two or more zero groups (the first on a tie) becomes "::".
  int best = -1, best_len = 0;
  // For example 2001:db8:0:0:1:0:0:1 has two zero runs of length 2, at groups 2 and 5. Only a
  // strictly longer run replaces the best one, so the first run wins and the result is
  // 2001:db8::1:0:0:1.
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  // A lone zero group stays "0" rather than becoming "::".
  if (best_len < 2) best = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // This jumps to the run's last group; the loop's ++i then steps past the whole run.
      i += best_len - 1;
      continue;
    }
    // No colon is added right after "::", so all zeros prints "::" and loopback prints "::1".
    if (!out.empty() && out.back() != ':') out += ':';
    // Groups print in lowercase hex without leading zeros.
    out += fmt::format("{:x}", g[i]);
  }
  return out;
}

namespace {
// Accepts only digits, 0 to 65535. The five-character cap means "99999" still parses and is then
// rejected by the range check. Zero is allowed here; only parse_endpoint rejects it.
std::optional<unsigned short> parse_port(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v > 65535) return std::nullopt;
  return static_cast<unsigned short>(v);
}

constexpr std::size_t kMaxNameLength = 253;
constexpr std::size_t kMaxLabelLength = 63;

bool is_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The host and the text after the ':' that ends it (absent when none does).
// "[...]" followed by the end or by ':' has the text inside the brackets as
// its host; any other text is cut at its first ':'.
struct EndpointParts {
  std::string_view host;
  std::optional<std::string_view> port;
};

// Gives nullopt when there is no ']' or when anything but ':' follows it. "[::1]" has no port,
// while "[::1]:" has an empty one.
std::optional<EndpointParts> split_bracketed(std::string_view text) {
  if (!text.starts_with('[')) return std::nullopt;
  const auto close = text.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view rest = text.substr(close + 1);
  if (!rest.empty() && rest.front() != ':') return std::nullopt;
  EndpointParts parts{text.substr(1, close - 1), std::nullopt};
  if (!rest.empty()) parts.port = rest.substr(1);
  return parts;
}

// "a:b:c" splits into host "a" and port "b:c"; parse_endpoint then rejects the colon left in the
// port.
EndpointParts split_at_first_colon(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return {text, std::nullopt};
  return {text.substr(0, colon), text.substr(colon + 1)};
}

// The host of a text without brackets: an address or a name.
Result<std::variant<IpAddress, std::string>> parse_host(std::string_view host) {
  // Bare IPv6 never reaches here, because the first colon has already cut the host.
  if (auto v4 = parse_ipv4(host)) return IpAddress(*v4);
  if (is_valid_dns_name(host)) return std::string(host);
  return fail(fmt::format("host \"{}\" is neither an IP address nor a host name", host));
}
}  // namespace

bool is_valid_dns_name(std::string_view text) {
  // A single trailing dot, as in a fully qualified name, is dropped before the checks.
  if (text.ends_with('.')) text.remove_suffix(1);
  if (text.empty() || text.size() > kMaxNameLength) return false;
  std::string_view last;
  // After the last label, start becomes size + 1 and the loop ends. A leading dot or ".." gives an
  // empty label and fails.
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) dot = text.size();
    const std::string_view label = text.substr(start, dot - start);
    if (label.empty() || label.size() > kMaxLabelLength) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    if (!std::all_of(label.begin(), label.end(), is_label_char)) return false;
    last = label;
    start = dot + 1;
  }
  return !std::all_of(last.begin(), last.end(), is_digit);
}

std::string endpoint_text(const Endpoint& endpoint) {
  if (const std::string* name = endpoint.name()) return fmt::format("{}:{}", *name, endpoint.port);
  const IpAddress& address = *endpoint.address();
  // IPv6 goes in brackets so that the port's colon is unambiguous, and parse_endpoint reads the
  // result back.
  if (address.is_v6()) return fmt::format("[{}]:{}", address_text(address), endpoint.port);
  return fmt::format("{}:{}", address_text(address), endpoint.port);
}

Result<Endpoint> parse_endpoint(std::string_view text) {
  if (text.empty()) return fail("empty text");
  EndpointParts parts;
  Endpoint endpoint;
  if (text.starts_with('[')) {
    auto bracketed = split_bracketed(text);
    if (!bracketed) return fail("no ']:' after the IPv6 address");
    auto ip = parse_ip(bracketed->host);
    if (!ip || !ip->is_v6()) return fail(fmt::format("\"{}\" is not an IPv6 address", bracketed->host));
    parts = *bracketed;
    endpoint.host = *ip;
  } else {
    parts = split_at_first_colon(text);
    if (parts.host.empty()) return fail("no host");
    if (parts.port && parts.port->find(':') != std::string_view::npos) {
      return fail("more than one ':' (an IPv6 address goes in brackets)");
    }
    auto host = parse_host(parts.host);
    if (!host) return std::unexpected(std::move(host.error()));
    endpoint.host = std::move(*host);
  }
  // Both "host" and "host:" end here.
  if (!parts.port || parts.port->empty()) return fail("no port");
  auto port = parse_port(*parts.port);
  if (!port || *port == 0) return fail(fmt::format("port \"{}\" is not a number from 1 to 65535", *parts.port));
  endpoint.port = *port;
  return endpoint;
}

// Only endpoints holding an address convert; a name must be looked up first.
std::optional<SocketAddress> socket_address(const Endpoint& endpoint) {
  if (const IpAddress* address = endpoint.address()) return SocketAddress(*address, endpoint.port);
  return std::nullopt;
}

// Unlike parse_endpoint, this accepts only addresses, never names, allows port 0, and gives no
// reason on failure.
std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  if (text.starts_with('[')) {
    auto bracketed = split_bracketed(text);
    if (!bracketed || !bracketed->port) return std::nullopt;
    auto ip = parse_ip(bracketed->host);
    auto port = parse_port(*bracketed->port);
    if (!ip || !ip->is_v6() || !port) return std::nullopt;
    return SocketAddress(*ip, *port);
  }
  const EndpointParts parts = split_at_first_colon(text);
  if (!parts.port) return std::nullopt;
  auto ip = parse_ipv4(parts.host);
  auto port = parse_port(*parts.port);
  if (!ip || !port) return std::nullopt;
  return SocketAddress(IpAddress(*ip), *port);
}

Result<std::vector<SocketAddress>> lookup_host_blocking(const std::string& name, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // SOCK_STREAM keeps getaddrinfo from listing each address once per socket type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(name.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    // EAI_SYSTEM means the cause is in errno, not in the gai code.
    std::string why = rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
    return fail("failed to lookup address information: " + why);
  }
  std::vector<SocketAddress> out;
  // Entries of other families are skipped, so the vector can come back empty even on success. Each
  // address gets the caller's port.
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(ai->ai_addr);
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &sin->sin_addr, 4);
      out.emplace_back(asio::ip::address_v4(b), port);
    } else if (ai->ai_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(ai->ai_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      // An IPv6 result keeps its scope id, which a link-local address needs.
      out.emplace_back(asio::ip::address_v6(b, sin6->sin6_scope_id), port);
    }
  }
  // The list is freed only after every address has been copied into the result.
  freeaddrinfo(res);
  return out;
}

asio::awaitable<Result<std::vector<SocketAddress>>> lookup_host(std::string name, std::uint16_t port) {
  // The lambda owns its copy of the name, and that copy is what spawn_blocking runs with.
  auto resolve = [name = std::move(name), port] { return lookup_host_blocking(name, port); };
  co_return co_await spawn_blocking(std::move(resolve));
}

}  // namespace vantrel::net
