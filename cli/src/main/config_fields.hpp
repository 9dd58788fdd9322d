// The record readers of the configuration file, over keys in document order.
// Internal to the reader; its tests hand over key lists a TOML document
// cannot produce (a key twice).
#pragma once

#if !defined(TOML_HEADER_ONLY) || !TOML_HEADER_ONLY || !defined(TOML_EXCEPTIONS) || TOML_EXCEPTIONS
#error "toml++ is used header-only and without exceptions; link vantrel_toml"
#endif

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "cli/src/main/config.hpp"
#include "cli/src/main/toml_text.hpp"

namespace vantrel::cli::config_fields {

// A record reader's failure: the reason and, when the failure concerns one
// value, where that value starts.
struct RecordError {
  std::string reason;
  std::optional<TextPlace> where;
  std::optional<std::string> missing_key;  // when a required key is absent
  friend bool operator==(const RecordError&, const RecordError&) = default;
};

// The keys the records hold, per table.
inline constexpr std::string_view kTopKeys[] = {"client", "stealth"};
inline constexpr std::string_view kClientKeys[] = {"peer_id",         "identity_key", "server_public_key",
                                                   "server_endpoint", "fallbacks",    "tls"};
inline constexpr std::string_view kStealthKeys[] = {"enabled"};

template <class T>
using Read = std::expected<T, RecordError>;

// One key of a table with its value; the value outlives the Field.
struct Field {
  std::string_view key;
  const toml::node* value;
};

// The keys of `table` in the order they appear in the document. The table
// itself keeps them ordered by name.
std::vector<Field> in_document_order(const toml::table& table);

// The top-level keys.
Read<Config> read_config(std::span<const Field> top);
// A `client` table's keys; `table_place` is where a missing key is reported.
Read<ClientConfigSection> read_client_fields(std::span<const Field> fields, std::optional<TextPlace> table_place);
Read<StealthConfigSection> read_stealth_fields(std::span<const Field> fields);

// The keys of the top level, and of `client` and `stealth` where they are
// tables, that are not known, in document order.
std::vector<UnknownKey> unknown_keys(const toml::table& top);

}  // namespace vantrel::cli::config_fields
