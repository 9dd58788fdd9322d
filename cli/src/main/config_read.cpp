// Reading a configuration document: the TOML reader, then the record
// readers walking each table's keys in document order.
#include <algorithm>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "cli/src/main/config.hpp"
#include "cli/src/main/config_fields.hpp"
#include "cli/src/main/toml_text.hpp"

namespace vantrel::cli {
namespace config_fields {
namespace {

// Named as the expected kind when a section is neither a table nor an array; the client name also
// appears in the short-array length message.
constexpr std::string_view kClientStruct = "struct ClientConfigSection";
constexpr std::string_view kStealthStruct = "struct StealthConfigSection";
// The array form of `client` needs its first four elements.
constexpr std::size_t kClientRequiredElements = 4;

// Gives no place when the region has no start position; callers then report the error without a
// position.
std::optional<TextPlace> place_of(const toml::source_region& region) {
  if (!region.begin) return std::nullopt;
  return TextPlace{region.begin.line, region.begin.column};
}

std::optional<TextPlace> place_of(const toml::node& node) { return place_of(node.source()); }

// Dates and times read as tables holding none of the known keys.
bool is_date_kind(const toml::node& node) { return node.is_date() || node.is_time() || node.is_date_time(); }

// How the invalid-type message names the value found.
std::string found_text(const toml::node& node) {
  // Tables, dates and times all fall to the default and read as "map". So `peer_id = 1979-05-27`
  // reports "invalid type: map, expected a string". Strings go through quoted_excerpt, which cuts
  // long values.
  switch (node.type()) {
    case toml::node_type::string: return "string " + quoted_excerpt(node.as_string()->get());
    case toml::node_type::integer: return fmt::format("integer `{}`", node.as_integer()->get());
    case toml::node_type::floating_point:
      return fmt::format("floating point `{}`", float_text(node.as_floating_point()->get()));
    case toml::node_type::boolean: return fmt::format("boolean `{}`", node.as_boolean()->get());
    case toml::node_type::array: return "sequence";
    default: return "map";
  }
}

// The error sits at the offending value, for example column 7 for `tls = "yes"`, and carries no
// missing key.
std::unexpected<RecordError> invalid_type(const toml::node& node, std::string_view expected) {
  return std::unexpected(RecordError{fmt::format("invalid type: {}, expected {}", found_text(node), expected),
                                     place_of(node), std::nullopt});
}

// Only this error sets the missing key, which parse_config_document uses to add a misspelling
// hint. The place is that of the enclosing table, or none for the top level.
std::unexpected<RecordError> missing(std::string_view key, std::optional<TextPlace> where) {
  return std::unexpected(RecordError{fmt::format("missing field `{}`", key), where, std::string(key)});
}

// Placed at the second occurrence's value when that value exists.
std::unexpected<RecordError> duplicate(const Field& field) {
  std::optional<TextPlace> where;
  if (field.value) where = place_of(*field.value);
  return std::unexpected(RecordError{fmt::format("duplicate field `{}`", field.key), where, std::nullopt});
}

Read<std::string> read_string(const toml::node& node) {
  if (auto* s = node.as_string()) return s->get();
  return invalid_type(node, "a string");
}

Read<bool> read_bool(const toml::node& node) {
  if (auto* b = node.as_boolean()) return b->get();
  return invalid_type(node, "a boolean");
}

Read<std::vector<std::string>> read_strings(const toml::node& node) {
  auto* array = node.as_array();
  if (!array) return invalid_type(node, "a sequence");
  std::vector<std::string> out;
  for (const toml::node& element : *array) {
    auto s = read_string(element);
    if (!s) return std::unexpected(std::move(s.error()));
    out.push_back(std::move(*s));
  }
  return out;
}

// The array form: elements by position in declared field order.
Read<ClientConfigSection> read_client_array(const toml::array& array) {
  ClientConfigSection client;
  // Targets in positional order: element 0 is peer_id, 1 is identity_key, 2 is server_public_key
  // and 3 is server_endpoint.
  std::string* required[] = {&client.peer_id, &client.identity_key, &client.server_public_key, &client.server_endpoint};
  // Each element is type-checked before the next length check, so `["p", 2]` fails on the integer
  // rather than on being short.
  for (std::size_t i = 0; i < kClientRequiredElements; ++i) {
    // Reports the count found, which is the first missing index: three elements give "invalid
    // length 3".
    if (i >= array.size()) {
      return std::unexpected(
          RecordError{fmt::format("invalid length {}, expected {} with 6 elements", i, kClientStruct), place_of(array),
                      std::nullopt});
    }
    auto s = read_string(*array.get(i));
    if (!s) return std::unexpected(std::move(s.error()));
    *required[i] = std::move(*s);
  }
  // A fifth element must be a list of strings and a sixth a boolean; anything past the sixth is
  // never read.
  if (array.size() > 4) {
    auto fallbacks = read_strings(*array.get(4));
    if (!fallbacks) return std::unexpected(std::move(fallbacks.error()));
    client.fallbacks = std::move(*fallbacks);
  }
  if (array.size() > 5) {
    auto tls = read_bool(*array.get(5));
    if (!tls) return std::unexpected(std::move(tls.error()));
    client.tls = *tls;
  }
  return client;
}

// A table is read by key in document order, with the table's place used for missing-key errors; an
// array is read by position.
Read<ClientConfigSection> read_client(const toml::node& node) {
  if (auto* table = node.as_table()) return read_client_fields(in_document_order(*table), place_of(node));
  if (auto* array = node.as_array()) return read_client_array(*array);
  // A date or time counts as a table with no keys, so the result is the missing `peer_id` error at
  // the value's place.
  if (is_date_kind(node)) return read_client_fields({}, place_of(node));
  return invalid_type(node, kClientStruct);
}

// Stealth has no required key, so a table without `enabled`, an empty array and a date all give
// the default section.
Read<StealthConfigSection> read_stealth(const toml::node& node) {
  if (auto* table = node.as_table()) return read_stealth_fields(in_document_order(*table));
  if (auto* array = node.as_array()) {
    if (array->empty()) return StealthConfigSection{};
    // Only the first element is read; extra elements are ignored even when they are not booleans.
    auto enabled = read_bool(*array->get(0));
    if (!enabled) return std::unexpected(std::move(enabled.error()));
    return StealthConfigSection{*enabled};
  }
  if (is_date_kind(node)) return StealthConfigSection{};
  return invalid_type(node, kStealthStruct);
}

// The keys of `table` not in `known`; `name` is the table's.
void note_unknown(const toml::table& table, std::string_view name, std::span<const std::string_view> known,
                  std::vector<UnknownKey>& out) {
  // Walks keys in the TOML reader's order; the caller sorts the result by position.
  for (auto&& [key, value] : table) {
    if (std::ranges::find(known, key.str()) != known.end()) continue;
    const toml::source_position& at = key.source().begin;
    // Line and column are the key's own, so a header `[stelth]` is at column 2. is_table marks
    // sub-tables and table headers.
    UnknownKey unknown{std::string(key.str()), std::string(name), value.is_table(), at.line, at.column, std::nullopt};
    // close_to holds the known key that nearest_key picks, if there is one.
    if (auto close = nearest_key(key.str(), known)) unknown.close_to = std::string(*close);
    out.push_back(std::move(unknown));
  }
}

// " (did you misspell it as `peer-id` at line 2, column 1?)" for the unknown
// key of `table` nearest to the missing `key`; empty when none is close.
std::string misspelling_hint(std::string_view key, std::string_view table, const std::vector<UnknownKey>& unknown) {
  // Only unknown keys of the same table count, and `table` is "" for the top level. The strict
  // comparison keeps the earlier key on a tie, and the list is already ordered by position.
  const UnknownKey* nearest = nullptr;
  std::size_t best = 0;
  for (const UnknownKey& u : unknown) {
    if (u.table != table) continue;
    auto d = typo_distance(u.key, key);
    if (d && (!nearest || *d < best)) {
      nearest = &u;
      best = *d;
    }
  }
  if (!nearest) return {};
  return fmt::format(" (did you misspell it as `{}` at line {}, column {}?)", text_excerpt(nearest->key), nearest->line,
                     nearest->column);
}

}  // namespace

// Collects unknown keys of the top level and of the client and stealth tables, in document order.
// Keys inside unknown tables are not visited, and a section written as an array or a date holds
// none.
std::vector<UnknownKey> unknown_keys(const toml::table& top) {
  std::vector<UnknownKey> out;
  // The empty name marks the top level.
  note_unknown(top, "", kTopKeys, out);
  const std::pair<std::string_view, std::span<const std::string_view>> sections[] = {{"client", kClientKeys},
                                                                                     {"stealth", kStealthKeys}};
  for (const auto& [name, known] : sections) {
    if (const toml::table* table = top[name].as_table()) note_unknown(*table, name, known, out);
  }
  // The TOML reader keeps a table's keys ordered by name.
  std::ranges::stable_sort(out, [](const UnknownKey& a, const UnknownKey& b) {
    return std::pair(a.line, a.column) < std::pair(b.line, b.column);
  });
  return out;
}

// The reader iterates a table's keys by name, so sorting on each key's source position restores
// the order written; the first failing key in the text is then reported first, for example `tls =
// 1` before `fallbacks = 2`. The Fields point at the table's nodes, so the table must outlive the
// result.
std::vector<Field> in_document_order(const toml::table& table) {
  std::vector<std::pair<toml::source_position, Field>> keyed;
  for (auto&& [key, value] : table) keyed.push_back({key.source().begin, Field{key.str(), &value}});
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Field> out;
  out.reserve(keyed.size());
  for (auto& [_, field] : keyed) out.push_back(field);
  return out;
}

// Keys other than the six known ones are skipped here; unknown_keys reports them. The TOML reader
// rejects a key written twice in one table, so the duplicate checks only trip on fields handed in
// directly.
Read<ClientConfigSection> read_client_fields(std::span<const Field> fields, std::optional<TextPlace> table_place) {
  ClientConfigSection client;
  // Required strings stay empty optionals until read, which both detects duplicates and drives the
  // missing-key check.
  std::optional<std::string> peer_id, identity_key, server_public_key, server_endpoint;
  bool fallbacks_seen = false, tls_seen = false;
  std::pair<std::string_view, std::optional<std::string>*> strings[] = {{"peer_id", &peer_id},
                                                                        {"identity_key", &identity_key},
                                                                        {"server_public_key", &server_public_key},
                                                                        {"server_endpoint", &server_endpoint}};

  for (const Field& field : fields) {
    auto text = std::find_if(std::begin(strings), std::end(strings), [&](auto& s) { return s.first == field.key; });
    if (text != std::end(strings)) {
      if (text->second->has_value()) return duplicate(field);
      auto s = read_string(*field.value);
      if (!s) return std::unexpected(std::move(s.error()));
      *text->second = std::move(*s);
    } else if (field.key == "fallbacks") {
      if (fallbacks_seen) return duplicate(field);
      fallbacks_seen = true;
      auto list = read_strings(*field.value);
      if (!list) return std::unexpected(std::move(list.error()));
      client.fallbacks = std::move(*list);
    } else if (field.key == "tls") {
      if (tls_seen) return duplicate(field);
      tls_seen = true;
      auto tls = read_bool(*field.value);
      if (!tls) return std::unexpected(std::move(tls.error()));
      client.tls = *tls;
    }
  }
  // Only after the walk: a wrong kind anywhere wins over a missing key.
  for (auto& [key, value] : strings) {
    // Checked in declared order, so when several keys are absent only the first is named: without
    // peer_id and server_endpoint, the error names peer_id.
    if (!value->has_value()) return missing(key, table_place);
  }
  client.peer_id = std::move(*peer_id);
  client.identity_key = std::move(*identity_key);
  client.server_public_key = std::move(*server_public_key);
  client.server_endpoint = std::move(*server_endpoint);
  return client;
}

// Keys other than `enabled` are skipped, and an absent `enabled` means disabled.
Read<StealthConfigSection> read_stealth_fields(std::span<const Field> fields) {
  std::optional<bool> enabled;
  for (const Field& field : fields) {
    if (field.key != "enabled") continue;
    if (enabled) return duplicate(field);
    auto value = read_bool(*field.value);
    if (!value) return std::unexpected(std::move(value.error()));
    enabled = *value;
  }
  return StealthConfigSection{enabled.value_or(false)};
}

// Sections are read in document order, each fully before the next, so `stealth = 5` written above
// `[client]` fails on stealth first. Other top-level keys are ignored.
Read<Config> read_config(std::span<const Field> top) {
  std::optional<ClientConfigSection> client;
  std::optional<StealthConfigSection> stealth;
  for (const Field& field : top) {
    if (field.key == "client") {
      if (client) return duplicate(field);
      auto section = read_client(*field.value);
      if (!section) return std::unexpected(std::move(section.error()));
      client = std::move(*section);
    } else if (field.key == "stealth") {
      if (stealth) return duplicate(field);
      auto section = read_stealth(*field.value);
      if (!section) return std::unexpected(std::move(section.error()));
      stealth = *section;
    }
  }
  // Only client is required. The error has no place because the top level has no header.
  if (!client) return missing("client", std::nullopt);
  return Config{std::move(*client), stealth.value_or(StealthConfigSection{})};
}

}  // namespace config_fields

Result<ConfigDocument> parse_config_document(std::string_view text) {
  // Too deep key nesting is refused on the raw text before the TOML reader sees it, with a
  // position report like any other failure.
  if (auto place = excess_key_separator(text)) {
    return fail(position_report(text, *place,
                                fmt::format("more than {} '.' in keys: keys nested too deeply", kMaxKeySeparators)));
  }
  toml::parse_result parsed = toml::parse(text);
  if (!parsed) {
    const toml::parse_error& e = parsed.error();
    // Reader errors get the same position report as record errors.
    TextPlace place{e.source().begin.line, e.source().begin.column};
    return fail(position_report(text, place, e.description()));
  }
  // Unknown keys are gathered before the record is read, so a missing-key error can name a close
  // misspelling among them.
  std::vector<UnknownKey> unknown = config_fields::unknown_keys(parsed.table());
  auto config = config_fields::read_config(config_fields::in_document_order(parsed.table()));
  if (!config) {
    const auto& e = config.error();
    std::string reason = e.reason;
    if (e.missing_key) {
      // A missing `client` can only be matched against top-level keys; any other missing key
      // belongs to the client table.
      reason += config_fields::misspelling_hint(*e.missing_key, *e.missing_key == "client" ? "" : "client", unknown);
    }
    // Without a place, as for a missing client, the message is the bare reason.
    if (!e.where) return fail(reason);
    return fail(position_report(text, *e.where, reason));
  }
  return ConfigDocument{std::move(*config), std::move(unknown)};
}

// Does the same reading but keeps only the record, dropping the unknown keys.
Result<Config> parse_config(std::string_view text) {
  auto document = parse_config_document(text);
  if (!document) return std::unexpected(std::move(document.error()));
  return std::move(document->config);
}

}  // namespace vantrel::cli
