#include "client/src/connection/server_name.hpp"

#include <algorithm>

namespace vantrel::client {

namespace {
constexpr std::size_t kMaxNameLength = 253;
constexpr std::size_t kMaxLabelLength = 63;

bool is_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

bool is_valid_dns_name(std::string_view text) {
  if (text.ends_with('.')) text.remove_suffix(1);
  if (text.empty() || text.size() > kMaxNameLength) return false;
  std::string_view last;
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

std::optional<ServerName> parse_server_name(std::string_view text) {
  if (is_valid_dns_name(text)) {
    if (text.ends_with('.')) text.remove_suffix(1);
    return ServerName{ServerName::Kind::Dns, std::string(text), {}};
  }
  if (auto ip = net::parse_ip(text)) return ServerName{ServerName::Kind::Ip, {}, *ip};
  return std::nullopt;
}

}  // namespace vantrel::client
