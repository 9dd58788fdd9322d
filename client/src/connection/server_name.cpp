/*
 * Classifies the text as a DNS name first, dropping one trailing dot, and only otherwise as an IP
 * address; anything that is neither yields nullopt.
 */
#include "client/src/connection/server_name.hpp"

namespace vantrel::client {

std::optional<ServerName> parse_server_name(std::string_view text) {
  if (net::is_valid_dns_name(text)) {
    if (text.ends_with('.')) text.remove_suffix(1);
    return ServerName{ServerName::Kind::Dns, std::string(text), {}};
  }
  if (auto ip = net::parse_ip(text)) return ServerName{ServerName::Kind::Ip, {}, *ip};
  return std::nullopt;
}

}  // namespace vantrel::client
