// The configuration file: its records and their reader.
//
// A document has a required `client` table and an optional `stealth` table.
// Reading has two layers: the TOML reader turns the text into tables (syntax
// errors, keys defined twice), then the record readers map the tables onto
// these records key by key, in document order; the first failure wins and
// nothing of a partly read document survives.
//
// Every error is one message. Where the failure has a place in the document,
// the message starts with "TOML parse error at line L, column C", the
// offending line and a caret, then the reason on the last line, e.g.
// "invalid type: string \"yes\", expected a boolean". A missing `client`
// concerns the whole document and is the bare reason "missing field `client`".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace vantrel::cli {

// Fields in declared order: the order of the array form. Contents are not
// checked here.
struct ClientConfigSection {
  std::string peer_id;
  std::string identity_key;       // 64 hex digits, decoded by the handshake
  std::string server_public_key;  // hex; carried, not used by the handshake
  std::string server_endpoint;    // "host:port"
  std::vector<std::string> fallbacks;
  bool tls = false;
  friend bool operator==(const ClientConfigSection&, const ClientConfigSection&) = default;
};

struct StealthConfigSection {
  bool enabled = false;
  friend bool operator==(const StealthConfigSection&, const StealthConfigSection&) = default;
};

struct Config {
  ClientConfigSection client;
  StealthConfigSection stealth;  // absent from the document: enabled = false
  friend bool operator==(const Config&, const Config&) = default;
};

// Reads a whole document. Never throws; any text, including binary garbage,
// yields a Config or one error.
Result<Config> parse_config(std::string_view text);

}  // namespace vantrel::cli
