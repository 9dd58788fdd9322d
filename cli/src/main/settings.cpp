/*
 * Turns the command line into the settings a session starts from, either from a TOML file named by
 * `--config` or from the `connect` options. Both sources go through the same checks: the endpoint
 * must parse and the peer id must fit the handshake. After that, the TLS server name is derived.
 * At start-up, prepare_startup resolves a server host name once, puts the first address ahead of
 * the IP fallbacks and the configured endpoint, and drops repeats. Problems the run can go on
 * without, such as an exposed file, unknown keys or unusable fallbacks, become WARN lines on the
 * "vantrel" target rather than errors.
 */
#include "cli/src/main/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "cli/src/main/toml_text.hpp"
#include "common/asio.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "protocol/frame_format.hpp"

namespace vantrel::cli {

namespace {

constexpr log::Target kLog("vantrel");
// Used as the outer message of an endpoint error, above the parser's own cause.
constexpr std::string_view kEndpointForm = "expected host:port or [IPv6 address]:port with a port from 1 to 65535";

// `text` as one word of a POSIX shell command line: as it is when it holds
// nothing the shell would take apart, else in single quotes.
std::string shell_word(std::string_view text) {
  // A word made only of these characters passes through the shell unchanged, so it needs no
  // quotes.
  const auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_-+=@%:,./").find(c) != std::string_view::npos;
  };
  // An empty text is quoted as '' because a bare empty word would vanish from the command line.
  if (!text.empty() && std::all_of(text.begin(), text.end(), plain)) return std::string(text);
  std::string out = "'";
  // Each quote closes the quoted run, adds an escaped quote and reopens the run: it's.toml becomes
  // 'it'\''s.toml'.
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The file holds the identity key: group or others should not read it, nor
// write it to swap the server for another.
void warn_if_exposed(const std::string& path) {
  struct stat st{};
  // No warning when stat fails; the read has already succeeded or reported its own error.
  if (::stat(path.c_str(), &st) != 0) return;
  const unsigned mode = st.st_mode & 07777;
  // Only the read and write bits of group and others count. 0602 leaves 02 and warns, 0711 leaves
  // 0 and does not, 0600 leaves 0.
  if ((mode & 066) == 0) return;
  kLog.warn(
      "Config file {} can be read or written by group or others (mode {:04o}) and holds the identity key — "
      "restrict it with `chmod 600 {}`",
      path, mode, shell_word(path));
}

// What start-up checks of either source: what no retry could mend.
Result<Settings> checked(Settings settings, std::string_view server_endpoint) {
  // The endpoint is checked before the peer id, so when both are bad only the endpoint error is
  // returned.
  auto endpoint = check_server_endpoint(server_endpoint);
  if (!endpoint) return std::unexpected(std::move(endpoint.error()));
  // Only the parsed endpoint is kept; the raw text is not stored in the settings.
  settings.config.server_endpoint = std::move(*endpoint);
  auto peer_id = check_peer_id(settings.config.peer_id);
  if (!peer_id) return std::unexpected(std::move(peer_id.error()));
  return settings;
}

// Ignored, so that a file written for another version still works; but a
// typo would otherwise go unnoticed.
void warn_unknown(const UnknownKey& u) {
  // Long keys are cut: a 200-character key shows as its first 120 characters and "...".
  const std::string key = text_excerpt(u.key);
  std::string what;
  if (u.is_table) {
    what = fmt::format("Unknown table [{}{}]", u.table.empty() ? "" : u.table + ".", key);
  } else if (u.table.empty()) {
    what = fmt::format("Unknown key `{}` at the top level", key);
  } else {
    what = fmt::format("Unknown key `{}` in [{}]", key, u.table);
  }
  // Added only when the parser found a known key close to the unknown one.
  const std::string hint = u.close_to ? fmt::format(" (did you mean `{}`?)", *u.close_to) : "";
  kLog.warn("{} at line {}, column {} — ignored{}", what, u.line, u.column, hint);
}

Result<Settings> settings_from_file(const std::string& path) {
  auto text = read_text_file(path);
  if (!text) return std::unexpected(std::move(text.error()).context("Failed to read config file: " + path));
  // Placed after a successful read, so a missing file gets no mode warning. Placed before parsing,
  // so a file that fails to parse is still flagged.
  warn_if_exposed(path);
  auto document = parse_config_document(*text);
  if (!document) return std::unexpected(std::move(document.error()).context("Failed to parse config file: " + path));
  for (const UnknownKey& unknown : document->unknown_keys) warn_unknown(unknown);
  // The path as typed becomes config_path, e.g. with a doubled slash kept.
  return settings_from_config(document->config, path);
}

}  // namespace

Result<std::string> read_text_file(const std::string& path, std::size_t limit) {
  // O_CLOEXEC keeps the descriptor from leaking into any process started later.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::from_errno(errno));
  // read_text captures errno in its Error before returning, so the close below cannot overwrite
  // the reported cause.
  auto text = read_text(fd, limit);
  ::close(fd);
  return text;
}

Result<std::string> read_text(int fd, std::size_t limit) {
  std::string text;
  char buf[16384];
  // Devices and FIFOs report no useful size: the bound holds while reading.
  while (text.size() <= limit) {
    // Asks for at most one byte past the limit, which is enough to tell "too large". With limit 8
    // and an empty buffer it requests 9 bytes; 9 arriving ends the loop with size 9.
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit + 1 - text.size()));
    // An interrupted read is retried rather than reported as an error.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(Error::from_errno(errno));
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  // Only the size is checked here, not where the bytes came from, so a regular file and a
  // never-ending device fail the same way.
  if (text.size() > limit) {
    return fail(fmt::format("file is larger than {} bytes, the limit for a configuration file", limit));
  }
  // The size check comes first, so an oversized stream reports its size even if its bytes are also
  // not UTF-8.
  if (!valid_utf8(text)) return fail("stream did not contain valid UTF-8");
  return text;
}

Result<Settings> settings_from_args(const Args& args) {
  if (args.config) {
    // The user may believe the options given to `connect` take effect.
    if (args.command) {
      kLog.warn("The connect command and its options are not used: the settings come from the file {} (--config)",
                *args.config);
    }
    // The `connect` options are never checked on this path, so invalid ones there cause no error.
    return settings_from_file(*args.config);
  }
  if (args.command) return settings_from_connect(*args.command);
  return fail("Either --config <PATH> or a 'connect' command must be provided. Use --help for more information.");
}

Result<Settings> settings_from_config(const Config& config, std::string path) {
  const ClientConfigSection& c = config.client;
  Settings s;
  s.config.peer_id = c.peer_id;
  s.config.identity_key = c.identity_key;
  s.config.server_public_key = c.server_public_key;
  s.config.stealth = config.stealth.enabled;
  s.config.tls = c.tls;
  s.config_path = std::move(path);
  // Fallbacks are parsed before the checks, so their WARN lines appear even when the endpoint or
  // peer id is refused.
  s.fallbacks = parse_fallbacks(c.fallbacks);
  auto done = checked(std::move(s), c.server_endpoint);
  // The server name needs the parsed endpoint, so it is set only after the checks pass.
  if (done) done->config.sni_host = sni_host(done->config.server_endpoint, c.tls, config.stealth.enabled);
  return done;
}

Result<Settings> settings_from_connect(const Connect& connect) {
  // `connect` carries no fallbacks, path or tls flag; tls keeps the SessionConfig default.
  Settings s;
  s.config.peer_id = connect.peer_id;
  s.config.identity_key = connect.identity;
  s.config.server_public_key = connect.server_pub;
  s.config.stealth = connect.stealth;
  auto done = checked(std::move(s), connect.server);
  // As from the file: without it, TLS to the pre-resolved address, the only
  // kind of entry left once the list is pruned, would present the address
  // and fail against a certificate that names the host.
  if (done) done->config.sni_host = sni_host(done->config.server_endpoint, false, connect.stealth);
  return done;
}

std::vector<net::IpAddress> parse_fallbacks(const std::vector<std::string>& texts) {
  std::vector<net::IpAddress> out;
  for (const std::string& t : texts) {
    if (auto ip = net::parse_ip(t)) {
      out.push_back(*ip);
    } else {
      kLog.warn(
          "Fallback \"{}\" is not an IP address — ignored (a fallback is an address, without a port: it "
          "takes the port of server_endpoint)",
          text_excerpt(t));
    }
  }
  return out;
}

std::optional<std::string> sni_host(const net::Endpoint& server_endpoint, bool tls, bool stealth) {
  // With neither TLS nor stealth there is no server name to present.
  if (!tls && !stealth) return std::nullopt;
  // name() is non-null only for a host name; an IP literal, IPv4 or IPv6, gets no server name.
  if (const std::string* name = server_endpoint.name()) return *name;
  return std::nullopt;
}

Result<net::Endpoint> check_server_endpoint(std::string_view server_endpoint) {
  auto endpoint = net::parse_endpoint(server_endpoint);
  if (endpoint) return endpoint;
  auto outer = fmt::format("Invalid server endpoint \"{}\": {}", server_endpoint, kEndpointForm);
  // The resulting chain is this outer message first, then the parser's cause.
  return std::unexpected(std::move(endpoint.error()).context(std::move(outer)));
}

Result<void> check_peer_id(const std::string& peer_id) {
  // The bound is inclusive: a peer id of exactly kMaxPeerIdSize bytes is accepted.
  if (peer_id.size() <= protocol::kMaxPeerIdSize) return ok();
  return fail(fmt::format("peer_id of {} bytes is too long: the handshake carries at most {}", peer_id.size(),
                          protocol::kMaxPeerIdSize));
}

net::Endpoint pre_resolved(const net::Endpoint& endpoint, const Result<std::vector<net::SocketAddress>>& lookup) {
  // Precondition: the endpoint holds a host name, since name() is dereferenced unchecked.
  const std::string& name = *endpoint.name();
  if (!lookup) {
    kLog.warn("Could not pre-resolve {}: {} — reconnects will fall back to hostname", name, lookup.error());
    return endpoint;
  }
  // An empty answer leaves the host name in place without any log line.
  if (lookup->empty()) return endpoint;
  // Only the first address is used, and the port stays the configured one rather than the
  // lookup's.
  const net::IpAddress address = lookup->front().address();
  kLog.info("Pre-resolved {} → {} (reconnects will use IP)", name, net::address_text(address));
  return net::Endpoint{address, endpoint.port};
}

asio::awaitable<net::Endpoint> pre_resolve_endpoint(net::Endpoint endpoint) {
  // An IP literal is returned as it is, with no lookup and no log line.
  if (endpoint.address()) co_return endpoint;
  auto lookup_task = net::lookup_host(*endpoint.name(), endpoint.port);
  auto lookup = co_await std::move(lookup_task);
  co_return pre_resolved(endpoint, lookup);
}

client::Endpoints build_endpoints(net::Endpoint resolved, const std::vector<net::IpAddress>& fallbacks,
                                  const net::Endpoint& server_endpoint) {
  // The pre-resolved endpoint always comes first in the list.
  client::Endpoints list{std::move(resolved)};
  auto add = [&](net::Endpoint entry) {
    // Entries are compared as parsed values, so "FD00:0:0:0:0:0:0:2" and "fd00::2" count as the
    // same entry.
    if (std::ranges::find(list, entry) == list.end()) list.push_back(std::move(entry));
  };
  for (const net::IpAddress& address : fallbacks) add(net::Endpoint{address, server_endpoint.port});
  // For an IP literal this repeats the first entry and is dropped. For a host name it stays last,
  // so the name can still be resolved again.
  add(server_endpoint);
  return list;
}

asio::awaitable<StartupSettings> prepare_startup(Settings settings) {
  // Resolution must finish before the list is built, because the list starts with its result.
  auto resolve_task = pre_resolve_endpoint(settings.config.server_endpoint);
  net::Endpoint resolved = co_await std::move(resolve_task);
  client::Endpoints endpoints =
      build_endpoints(std::move(resolved), settings.fallbacks, settings.config.server_endpoint);
  // The settings are consumed here; their config and path move into the result.
  co_return StartupSettings{std::move(settings.config), std::move(endpoints), std::move(settings.config_path)};
}

}  // namespace vantrel::cli
