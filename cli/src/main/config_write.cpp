// Writing a configuration document. The layout is ours (the TOML writer
// would order keys by name); the values are written by the TOML writer.
#include <sstream>

#include "cli/src/main/config.hpp"
#include "cli/src/main/config_fields.hpp"

namespace vantrel::cli {
namespace {

// Basic strings with escapes; non-ASCII text stays as it is.
constexpr auto kValueFlags = toml::format_flags::allow_unicode_strings;

template <class Node>
std::string value_text(const Node& node) {
  std::ostringstream out;
  out << toml::toml_formatter{node, kValueFlags};
  return out.str();
}

std::string string_text(const std::string& s) { return value_text(toml::value<std::string>(s)); }

std::string bool_text(bool b) { return b ? "true" : "false"; }

}  // namespace

std::string write_config(const Config& config) {
  const ClientConfigSection& c = config.client;
  toml::array fallbacks;
  for (const std::string& f : c.fallbacks) fallbacks.push_back(f);

  std::string out = "[client]\n";
  out += "peer_id = " + string_text(c.peer_id) + "\n";
  out += "identity_key = " + string_text(c.identity_key) + "\n";
  out += "server_public_key = " + string_text(c.server_public_key) + "\n";
  out += "server_endpoint = " + string_text(c.server_endpoint) + "\n";
  out += "fallbacks = " + value_text(fallbacks) + "\n";
  out += "tls = " + bool_text(c.tls) + "\n";
  out += "\n[stealth]\n";
  out += "enabled = " + bool_text(config.stealth.enabled) + "\n";
  return out;
}

}  // namespace vantrel::cli
