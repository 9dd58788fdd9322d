// From the command line to what the session needs: the settings (from the
// configuration file or from `connect`), the session configuration, the one
// pre-resolution of the server name and the ordered endpoint list.
//
// Everything here runs on the main task. The file is read with blocking
// calls (the main task has the main thread to itself); the name resolution
// runs on the runtime's blocking pool.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cli/src/main/args.hpp"
#include "cli/src/main/config.hpp"
#include "client/src/connection/session_config.hpp"
#include "client/src/session/endpoints.hpp"
#include "common/error.hpp"
#include "common/net.hpp"

namespace vantrel::cli {

// The settings before pre-resolution.
struct Settings {
  client::SessionConfig config;
  // The `--config` path as typed; absent after `connect`.
  std::optional<std::string> config_path;
  // The configured fallbacks that are IP address texts, in file order,
  // repeats kept; empty after `connect`.
  std::vector<net::IpAddress> fallbacks;
  friend bool operator==(const Settings&, const Settings&) = default;
};

// What start-up hands on to the session and the status loop.
struct StartupSettings {
  client::SessionConfig config;
  client::Endpoints endpoints;
  std::optional<std::string> config_path;  // for rewriting the fallbacks
};

// The largest configuration file read. A real one is well under a kilobyte,
// and ten thousand fallbacks still fit; the bound keeps a file that never
// ends (/dev/zero, a FIFO fed forever) or a huge one from exhausting memory
// and keeps the TOML reader's time and memory small.
inline constexpr std::size_t kMaxConfigFileSize = 1024 * 1024;

// The whole file as UTF-8 text, with blocking calls; at most `limit` bytes
// are accepted, and at most one more is read. The error is the OS error's
// text, "file is larger than {limit} bytes, the limit for a configuration
// file" or "stream did not contain valid UTF-8".
Result<std::string> read_text_file(const std::string& path, std::size_t limit = kMaxConfigFileSize);
// The same from the open descriptor `fd`, read from its current offset.
Result<std::string> read_text(int fd, std::size_t limit = kMaxConfigFileSize);

// The settings source: the file when `--config` is given (a `connect` given
// as well is not used, with a WARN), else `connect`, else the "Either
// --config ..." error. The file errors are "Failed to read config file:
// {path}" and "Failed to parse config file: {path}", each over its single
// cause. A file that group or others may read or write, and each key or
// table of it that the records do not hold, gets a WARN line. Blocks on the
// file.
Result<Settings> settings_from_args(const Args& args);

// The settings of either source, with the checks of settings no retry could
// mend: check_server_endpoint, then check_peer_id.
Result<Settings> settings_from_config(const Config& config, std::string path);
Result<Settings> settings_from_connect(const Connect& connect);

// The texts that are IP address texts, in order. Each other one is dropped
// with a WARN that names it: a fallback is an address, and takes the port
// of the server endpoint.
std::vector<net::IpAddress> parse_fallbacks(const std::vector<std::string>& texts);

// The TLS server name: the endpoint's host name when TLS or stealth is on;
// none for an address.
std::optional<std::string> sni_host(const net::Endpoint& server_endpoint, bool tls, bool stealth);

// The configured endpoint as a value (net::parse_endpoint): else "Invalid
// server endpoint \"{text}\": expected host:port or [IPv6 address]:port with
// a port from 1 to 65535" over what is wrong. Retrying could never mend such
// an endpoint, so start-up refuses it.
Result<net::Endpoint> check_server_endpoint(std::string_view server_endpoint);

// A peer id the ClientHello can carry: else "peer_id of {n} bytes is too
// long: the handshake carries at most 65397". Every attempt would fail
// with it.
Result<void> check_peer_id(const std::string& peer_id);

// The endpoint with its host name replaced by the first address it resolves
// to; the endpoint unchanged when it is an address, when resolution fails
// (WARN) or when no address comes back. Never fails.
boost::asio::awaitable<net::Endpoint> pre_resolve_endpoint(net::Endpoint endpoint);

// The logging and choice of pre_resolve_endpoint for a host name, given the
// lookup's outcome.
net::Endpoint pre_resolved(const net::Endpoint& endpoint, const Result<std::vector<net::SocketAddress>>& lookup);

// The resolved endpoint, then each fallback with the configured endpoint's
// port, then the configured endpoint, each left out when the same endpoint
// is already listed.
client::Endpoints build_endpoints(net::Endpoint resolved, const std::vector<net::IpAddress>& fallbacks,
                                  const net::Endpoint& server_endpoint);

// Pre-resolution and the endpoint list, in that order.
boost::asio::awaitable<StartupSettings> prepare_startup(Settings settings);

}  // namespace vantrel::cli
