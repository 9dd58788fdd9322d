/*
 * Tests reading and checking of configuration documents through parse_config and
 * parse_config_document, and also the record readers called directly on hand-built fields. Most
 * tests are tables of DocCase, each a document paired with either the Config expected or a
 * Failure, and check runs them. A Failure with a place is matched only on its position header and
 * its final reason line, so the caret excerpt between them is pinned only by the tests that
 * compare whole messages. The unknown-key tests compare the full ordered list of UnknownKey
 * values, and one test reads every file in a directory of broken documents.
 */
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <variant>

#include <gtest/gtest.h>

#include "cli/src/main/config.hpp"
#include "cli/src/main/config_fields.hpp"

namespace vantrel::cli {
namespace {

const std::string kRequired =
    "peer_id = \"p\"\nidentity_key = \"i\"\nserver_public_key = \"s\"\nserver_endpoint = \"vpn.example:443\"\n";

// The Config that kRequired yields, with the optional parts given as arguments; base() is the
// expectation wherever only defaults apply.
Config base(std::vector<std::string> fallbacks = {}, bool tls = false, bool stealth = false) {
  return Config{ClientConfigSection{.peer_id = "p",
                                    .identity_key = "i",
                                    .server_public_key = "s",
                                    .server_endpoint = "vpn.example:443",
                                    .fallbacks = std::move(fallbacks),
                                    .tls = tls},
                StealthConfigSection{.enabled = stealth}};
}

// The error text: the bare reason, or the position header, the offending
// line with its caret, then the reason.
struct Failure {
  std::string reason;
  // Without a place, the whole message must equal reason; with one, the message must also start
  // with a header naming that line and column.
  std::optional<TextPlace> where = std::nullopt;
};

}  // namespace

// Lets gtest print UnknownKey values readably, as in the lists compared by the unknown-keys test.
void PrintTo(const UnknownKey& u, std::ostream* os) {
  *os << "`" << u.key << "` in [" << u.table << "]" << (u.is_table ? " (a table)" : "") << " at " << u.line << ":"
      << u.column << " close to " << u.close_to.value_or("nothing");
}

namespace {

struct DocCase {
  const char* name;
  std::string doc;
  std::variant<Config, Failure> expected;
};

// Runs parse_config on the case's document and checks the outcome the variant names: either equal
// records, or a failure whose single error entry matches the Failure.
void check(const DocCase& c) {
  SCOPED_TRACE(c.name);
  auto got = parse_config(c.doc);
  if (auto* config = std::get_if<Config>(&c.expected)) {
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, *config);
    return;
  }
  const Failure& f = std::get<Failure>(c.expected);
  ASSERT_FALSE(got);
  const std::string& text = got.error().message();
  EXPECT_EQ(got.error().chain().size(), 1u);
  if (!f.where) {
    EXPECT_EQ(text, f.reason);
    return;
  }
  std::string head = fmt::format("TOML parse error at line {}, column {}\n", f.where->line, f.where->column);
  EXPECT_TRUE(text.starts_with(head)) << text;
  // The reason follows the excerpt as the last line, hence the leading newline.
  EXPECT_TRUE(text.ends_with("\n" + f.reason)) << text;
}

TEST(ParseConfig, SectionsAndKeys) {
  const DocCase cases[] = {
      {"empty document", "", Failure{"missing field `client`"}},
      {"only the required keys", "[client]\n" + kRequired, base()},
      {"every key",
       "[client]\n" + kRequired + "fallbacks = [\"1.2.3.4\", \"no address\"]\ntls = true\n[stealth]\nenabled = true\n",
       base({"1.2.3.4", "no address"}, true, true)},
      {"stealth without enabled", "[client]\n" + kRequired + "[stealth]\n", base()},
      {"empty inline stealth", "stealth = {}\n[client]\n" + kRequired, base()},
      {"inline tables",
       "client = { peer_id = \"p\", identity_key = \"i\", server_public_key = \"s\", "
       "server_endpoint = \"vpn.example:443\", tls = true }\nstealth = { enabled = true }\n",
       base({}, true, true)},
      {"dotted keys",
       "client.peer_id = \"p\"\nclient.identity_key = \"i\"\nclient.server_public_key = \"s\"\n"
       "client.server_endpoint = \"vpn.example:443\"\nstealth.enabled = true\n",
       base({}, false, true)},
      {"unknown keys and tables",
       "version = 3\n[client]\n" + kRequired +
           "extra = { a = [1, \"x\"] }\n[client.sub]\nb = 1\n[other]\nc = 1979-05-27\n",
       base()},
      {"keys compared exactly", "[client]\n" + kRequired + "TLS = true\n[stealth]\nEnabled = true\n", base()},
      {"capitalised table name", "[Client]\n" + kRequired,
       Failure{"missing field `client` (did you misspell it as `Client` at line 1, column 2?)"}},
      {"only the first missing key is named", "[client]\nidentity_key = \"i\"\nserver_public_key = \"s\"\n",
       Failure{"missing field `peer_id`", TextPlace{1, 1}}},
      {"a later missing key", "[client]\npeer_id = \"p\"\nserver_public_key = \"s\"\n",
       Failure{"missing field `identity_key`", TextPlace{1, 1}}},
      {"wrong kind wins over a missing key", "[client]\ntls = \"yes\"\n",
       Failure{"invalid type: string \"yes\", expected a boolean", TextPlace{2, 7}}},
      // By name `fallbacks` comes first; in the document `tls` does.
      {"first failure in document order", "[client]\ntls = 1\nfallbacks = 2\n",
       Failure{"invalid type: integer `1`, expected a boolean", TextPlace{2, 7}}},
      {"stealth before client in the document", "stealth = 5\n[client]\n",
       Failure{"invalid type: integer `5`, expected struct StealthConfigSection", TextPlace{1, 11}}},
      {"client read whole before stealth", "[client]\n[stealth]\nenabled = 1\n",
       Failure{"missing field `peer_id`", TextPlace{1, 1}}},
      {"client an integer", "client = 5\n",
       Failure{"invalid type: integer `5`, expected struct ClientConfigSection", TextPlace{1, 10}}},
      {"client a string", "client = \"a\\\"b\"\n",
       Failure{"invalid type: string \"a\\\"b\", expected struct ClientConfigSection", TextPlace{1, 10}}},
      {"client a float", "client = 2.0\n",
       Failure{"invalid type: floating point `2.0`, expected struct ClientConfigSection", TextPlace{1, 10}}},
      {"peer_id an integer", "[client]\npeer_id = -7\n",
       Failure{"invalid type: integer `-7`, expected a string", TextPlace{2, 11}}},
      {"peer_id a table", "[client]\npeer_id = {}\n",
       Failure{"invalid type: map, expected a string", TextPlace{2, 11}}},
      {"peer_id an array", "[client]\npeer_id = []\n",
       Failure{"invalid type: sequence, expected a string", TextPlace{2, 11}}},
      {"peer_id a date", "[client]\npeer_id = 1979-05-27\n",
       Failure{"invalid type: map, expected a string", TextPlace{2, 11}}},
      {"tls a string with escapes", "[client]\ntls = \"on\\n\"\n",
       Failure{"invalid type: string \"on\\n\", expected a boolean", TextPlace{2, 7}}},
      {"fallbacks a single string", "[client]\nfallbacks = \"1.2.3.4\"\n",
       Failure{"invalid type: string \"1.2.3.4\", expected a sequence", TextPlace{2, 13}}},
      {"fallbacks with a non-string", "[client]\nfallbacks = [\"1.2.3.4\", true]\n",
       Failure{"invalid type: boolean `true`, expected a string", TextPlace{2, 25}}},
      {"client a date-time", "client = 1979-05-27T07:32:00Z\n", Failure{"missing field `peer_id`", TextPlace{1, 10}}},
      {"stealth a date", "stealth = 1979-05-27\n[client]\n" + kRequired, base()},
      {"stealth a boolean", "stealth = true\n",
       Failure{"invalid type: boolean `true`, expected struct StealthConfigSection", TextPlace{1, 11}}},
  };
  for (const auto& c : cases) check(c);
}

TEST(ParseConfig, ArrayForms) {
  // The positional forms. Client needs four strings and reads a fifth and sixth element when
  // present, so three elements report length 3 and a seventh is ignored. `[[client]]` is an array
  // whose first element is a table, reported as a map where a string was expected. Stealth reads
  // only its first element.
  const DocCase cases[] = {
      {"client of three", "client = [\"p\", \"i\", \"s\"]\n",
       Failure{"invalid length 3, expected struct ClientConfigSection with 6 elements", TextPlace{1, 10}}},
      {"client empty", "client = []\n",
       Failure{"invalid length 0, expected struct ClientConfigSection with 6 elements", TextPlace{1, 10}}},
      {"client of four", "client = [\"p\", \"i\", \"s\", \"vpn.example:443\"]\n", base()},
      {"client of six", "client = [\"p\", \"i\", \"s\", \"vpn.example:443\", [\"fd00::1\"], true]\n",
       base({"fd00::1"}, true)},
      {"client of seven", "client = [\"p\", \"i\", \"s\", \"vpn.example:443\", [], false, 7]\n", base()},
      {"wrong kind before the length", "client = [\"p\", 2]\n",
       Failure{"invalid type: integer `2`, expected a string", TextPlace{1, 16}}},
      {"fifth element not an array", "client = [\"p\", \"i\", \"s\", \"e\", \"1.2.3.4\"]\n",
       Failure{"invalid type: string \"1.2.3.4\", expected a sequence", TextPlace{1, 31}}},
      {"array of tables as client", "[[client]]\n" + kRequired,
       Failure{"invalid type: map, expected a string", TextPlace{1, 1}}},
      {"stealth holding true", "stealth = [true]\n[client]\n" + kRequired, base({}, false, true)},
      {"stealth empty", "stealth = []\n[client]\n" + kRequired, base()},
      {"stealth extra elements ignored", "stealth = [true, \"x\"]\n[client]\n" + kRequired, base({}, false, true)},
      {"stealth holding an integer", "stealth = [1]\n",
       Failure{"invalid type: integer `1`, expected a boolean", TextPlace{1, 12}}},
      {"array of tables as stealth", "[client]\n" + kRequired + "[[stealth]]\nenabled = true\n",
       Failure{"invalid type: map, expected a boolean", TextPlace{6, 1}}},
  };
  for (const auto& c : cases) check(c);
}

TEST(ParseConfig, SyntaxErrorsShowTheLine) {
  // The reader's own message follows the header, with the bad line and a caret under the column.
  auto got = parse_config("[client]\na = \n");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "TOML parse error at line 2, column 5\n"
            "  |\n"
            "2 | a = \n"
            "  |     ^\n"
            "Error while parsing key-value pair: expected value, saw '\\n'");

  // A key defined twice is the TOML reader's error, with its position.
  auto twice = parse_config("[client]\ntls = true\ntls = false\n");
  // Because the reader refuses this, the record readers' duplicate checks are never reached;
  // KeyHandedOverTwice covers them instead.
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().message().starts_with("TOML parse error at line 3, column 7\n")) << twice.error().message();
}

TEST(ParseConfig, RecordErrorsShowTheLine) {
  // A record error renders in the same layout as a syntax error, with the caret under the value.
  auto got = parse_config("[client]\ntls = \"yes\"\n");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "TOML parse error at line 2, column 7\n"
            "  |\n"
            "2 | tls = \"yes\"\n"
            "  |       ^\n"
            "invalid type: string \"yes\", expected a boolean");
}

// A long line shows an excerpt, a long string value its start.
TEST(ParseConfig, LongLinesAndValuesAreCut) {
  // Both cuts land at 120 characters. The excerpted line is the 7 characters of `tls = "` plus 113
  // of x, and the quoted value shows 120 of x; each is followed by an ellipsis.
  const std::string x(300, 'x');
  auto got = parse_config("[client]\ntls = \"" + x + "\"\n");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "TOML parse error at line 2, column 7\n"
            "  |\n"
            "2 | tls = \"" +
                x.substr(0, 113) +
                "...\n"
                "  |       ^\n"
                "invalid type: string \"" +
                x.substr(0, 120) + "\"..., expected a boolean");
}

TEST(ParseConfig, DotsInsideStringsAreNoNesting) {
  // 20000 dots in a comment, a basic string and a literal string, none of them in a key, must pass
  // the nesting limit that is checked before the TOML reader runs.
  std::string dots(20000, '.');
  auto got =
      parse_config("# " + dots + "\n[client]\n" + kRequired + "fallbacks = [\"" + dots + "\", '" + dots + "']\n");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->client.fallbacks, (std::vector<std::string>{dots, dots}));
}

// Floats, times and their arrays in an unknown table: far more dots than keys
// may hold, none of them in a key.
TEST(ParseConfig, DotsInValuesAreNoNesting) {
  // An unknown table holds 5000 floats in one array and 5000 inline tables, each with a float and
  // a time with fractional seconds, so it brings many dots outside keys. The record ignores the
  // table, so the result is base().
  std::string other = "[other]\nlist = [";
  for (int i = 0; i < 5000; ++i) other += "1.5, ";
  other += "]\n";
  for (int i = 0; i < 5000; ++i) other += "f" + std::to_string(i) + " = { x = 2.5, t = 07:32:00.25 }\n";
  auto got = parse_config("[client]\n" + kRequired + other);
  ASSERT_TRUE(got) << got.error().message().substr(0, 500);
  EXPECT_EQ(*got, base());
}

// A table read from text cannot hold a key twice, so these lists of Field are built by hand to
// reach the record readers' duplicate checks.
TEST(ConfigFields, KeyHandedOverTwice) {
  // The Fields point at these nodes, so the nodes must live for the whole test.
  toml::value<bool> yes(true), no(false);
  toml::value<std::string> p("p");
  toml::table client{{"peer_id", "p"}, {"identity_key", "i"}, {"server_public_key", "s"}, {"server_endpoint", "e"}};
  using config_fields::Field;

  // The second tls is refused during the walk, before the missing identity_key and the other
  // required keys would be reported.
  const Field tls_twice[] = {{"tls", &yes}, {"peer_id", &p}, {"tls", &no}};
  auto c = config_fields::read_client_fields(tls_twice, std::nullopt);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().reason, "duplicate field `tls`");

  const Field peer_twice[] = {{"peer_id", &p}, {"peer_id", &p}};
  EXPECT_EQ(config_fields::read_client_fields(peer_twice, std::nullopt).error().reason, "duplicate field `peer_id`");

  const Field enabled_twice[] = {{"enabled", &yes}, {"enabled", &yes}};
  EXPECT_EQ(config_fields::read_stealth_fields(enabled_twice).error().reason, "duplicate field `enabled`");

  // The same table is handed in twice: the first copy reads fine and the second is the duplicate.
  const Field client_twice[] = {{"client", &client}, {"client", &client}};
  EXPECT_EQ(config_fields::read_config(client_twice).error().reason, "duplicate field `client`");
  toml::table stealth;
  // An empty stealth table is valid on its own, so the only failure is the repeat.
  const Field stealth_twice[] = {{"client", &client}, {"stealth", &stealth}, {"stealth", &stealth}};
  EXPECT_EQ(config_fields::read_config(stealth_twice).error().reason, "duplicate field `stealth`");
}

// Each case lists the unknown keys expected, in document order, with table name, is_table flag,
// position and the known key each is close to.
TEST(ParseConfigDocument, UnknownKeysWithTheKnownKeyTheyAreCloseTo) {
  struct Case {
    const char* name;
    std::string doc;
    std::vector<UnknownKey> unknown;
  };
  // An unknown table is reported as one key with is_table set, and its own keys are left out. A
  // header key such as `[stelth]` sits at column 2, and `[client.extra]` puts `extra` at column 9.
  // The top level is named by the empty string, and sections in array or date form hold no keys to
  // report.
  const Case cases[] = {
      {"none", "[client]\n" + kRequired + "tls = true\n[stealth]\nenabled = true\n", {}},
      {"a swapped pair", "[client]\n" + kRequired + "tsl = true\n", {{"tsl", "client", false, 6, 1, "tls"}}},
      {"a letter missing",
       "[client]\n" + kRequired + "fallback = []\n",
       {{"fallback", "client", false, 6, 1, "fallbacks"}}},
      {"an unknown table, not its keys",
       "[client]\n" + kRequired + "[stelth]\nenabled = true\nother = 1\n",
       {{"stelth", "", true, 6, 2, "stealth"}}},
      {"case alone",
       "[client]\n" + kRequired + "[stealth]\nENABLED = true\n",
       {{"ENABLED", "stealth", false, 7, 1, "enabled"}}},
      {"nothing close",
       "version = 3\n[client]\n" + kRequired + "colour = \"blue\"\nt = 1\n",
       {{"version", "", false, 1, 1, std::nullopt},
        {"colour", "client", false, 7, 1, std::nullopt},
        {"t", "client", false, 8, 1, std::nullopt}}},
      {"two edits, but not a whole short key",
       "[client]\n" + kRequired + "tl = 1\npeer_ix = 1\nxyz = 1\n",
       {{"tl", "client", false, 6, 1, "tls"},
        {"peer_ix", "client", false, 7, 1, "peer_id"},
        {"xyz", "client", false, 8, 1, std::nullopt}}},
      {"a sub-table of client",
       "[client]\n" + kRequired + "[client.extra]\na = 1\n",
       {{"extra", "client", true, 6, 9, std::nullopt}}},
      {"an inline table and dotted keys",
       "client = { " + std::string("peer_id = \"p\", identity_key = \"i\", ") +
           "server_public_key = \"s\", server_endpoint = \"e\", Tls = true }\n"
           "stealth.enable = true\n",
       {{"Tls", "client", false, 1, 95, "tls"}, {"enable", "stealth", false, 2, 9, "enabled"}}},
      {"the array form and a date hold no keys", "client = [\"p\", \"i\", \"s\", \"e\"]\nstealth = 1979-05-27\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_config_document(c.doc);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->unknown_keys, c.unknown);
  }
}

// The missing key's message names the unknown key nearest to it; its text is
// as before when none is close.
TEST(ParseConfig, AMissingKeyNamesAnUnknownKeyCloseToIt) {
  const std::string others = "identity_key = \"i\"\nserver_public_key = \"s\"\nserver_endpoint = \"e\"\n";
  // The hint names an unknown key of the same table as the missing one. `peerid` beats `peer_idxx`
  // as nearer, and `tsl` is close only to tls, so it gives no hint. A `peer_id` in `[other]` does
  // not count. A missing `client` is matched against top-level keys and, having no place, gives
  // the bare message.
  const DocCase cases[] = {
      {"peer-id", "[client]\n" + others + "peer-id = \"p\"\n",
       Failure{"missing field `peer_id` (did you misspell it as `peer-id` at line 5, column 1?)", TextPlace{1, 1}}},
      {"the nearest of two", "[client]\n" + others + "peer_idxx = 1\npeerid = \"p\"\n",
       Failure{"missing field `peer_id` (did you misspell it as `peerid` at line 6, column 1?)", TextPlace{1, 1}}},
      {"only a key close to the missing one", "[client]\n" + others + "tsl = true\n",
       Failure{"missing field `peer_id`", TextPlace{1, 1}}},
      {"not a key of another table", "[client]\n" + others + "[other]\npeer_id = \"p\"\n",
       Failure{"missing field `peer_id`", TextPlace{1, 1}}},
      {"a top-level key", "Clients = 1\n",
       Failure{"missing field `client` (did you misspell it as `Clients` at line 1, column 1?)"}},
  };
  for (const auto& c : cases) check(c);
}

// Each file of the broken-toml test data must be refused with a positioned report, never accepted.
TEST(ParseConfig, BrokenDocumentsFailCleanly) {
  std::filesystem::path dir = std::filesystem::path(VANTREL_TESTDATA_DIR) / "broken-toml";
  std::size_t seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    // Binary mode keeps the bytes free of newline translation.
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream buf;
    buf << in.rdbuf();
    auto got = parse_config(buf.str());
    ++seen;
    ASSERT_FALSE(got) << entry.path();
    EXPECT_TRUE(got.error().message().starts_with("TOML parse error at line ")) << entry.path();
  }
  // Keeps the test from passing when the directory holds no documents.
  EXPECT_NE(seen, 0u) << "no documents in " << dir;
}

}  // namespace
}  // namespace vantrel::cli
