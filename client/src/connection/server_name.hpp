// The TLS server name: a DNS name (verified against the certificate and sent
// as SNI) or an IP address (verified against an IP SAN; no SNI is sent for
// it, as RFC 6066 asks).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/net.hpp"

namespace vantrel::client {

struct ServerName {
  enum class Kind { Dns, Ip };
  Kind kind;
  std::string dns;    // Kind::Dns: the name without a final '.'
  net::IpAddress ip;  // Kind::Ip
};

// A DNS name when the text is one (net::is_valid_dns_name), else an IP address text (net::parse_ip);
// nullopt for anything else.
std::optional<ServerName> parse_server_name(std::string_view text);

}  // namespace vantrel::client
