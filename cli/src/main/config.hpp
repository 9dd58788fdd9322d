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
//
// Keys and tables the records do not hold are skipped, so that a file written
// for another version still reads; they are noted, with the known key each
// may be a typo of, and a missing key's message names an unknown key close
// to it: "missing field `peer_id` (did you misspell it as `peer-id` at line
// 2, column 1?)".
#pragma once

#include <cstddef>
#include <optional>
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

// A key of the top level, `client` or `stealth` that the records do not
// hold. Only tables the records read are looked into: the keys inside an
// unknown table are not listed, the table is.
struct UnknownKey {
  std::string key;
  std::string table;  // "client" or "stealth"; empty for the top level
  bool is_table = false;
  std::size_t line = 0;  // of the key, from 1; columns in code points
  std::size_t column = 0;
  // The known key of the same table that `key` is likely a typo of.
  std::optional<std::string> close_to;
  friend bool operator==(const UnknownKey&, const UnknownKey&) = default;
};

struct ConfigDocument {
  Config config;
  std::vector<UnknownKey> unknown_keys;  // in document order
};

// Reads a whole document. Never throws; any text, including binary garbage,
// yields a Config with the keys it skipped, or one error.
Result<ConfigDocument> parse_config_document(std::string_view text);
// The Config alone.
Result<Config> parse_config(std::string_view text);

}  // namespace vantrel::cli
