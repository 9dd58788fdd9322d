/*
 * Tests `edit_fallbacks` over a table of document shapes, each paired with the exact text expected
 * back, or nullopt when the list already matches. A shape passes only if the returned bytes equal
 * the expected ones. The other two tests cover documents that do not read and an edit that would
 * push the key-separator count past `kMaxKeySeparators`.
 */
#include "cli/src/main/config_edit.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/src/main/config.hpp"
#include "cli/src/main/toml_text.hpp"

namespace vantrel::cli {
namespace {

// `kList` is `kNew` as `array_text` writes it: basic strings, ", " between them, in brackets.
// Expected texts are compared byte for byte, so the two must agree exactly.
const std::vector<std::string> kNew = {"198.51.100.1", "2001:db8::5"};
const std::string kList = R"(["198.51.100.1", "2001:db8::5"])";

// The four required client keys, each on a line ending in "\n", with neither `fallbacks` nor
// `tls`. Shapes append after it, so unless more keys follow, the added line lands after
// `server_endpoint`.
const std::string kRequired =
    "peer_id = \"p\"\nidentity_key = \"i\"\nserver_public_key = \"s\"\nserver_endpoint = \"vpn.example:443\"\n";

// Puts an "\r" before each "\n", e.g. "a\nb" becomes "a\r\nb". A text that already holds "\r\n"
// would get "\r\r\n", so it is only applied to LF-only text.
std::string crlf(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// One case. An `edited` of nullopt means `edit_fallbacks` must report nothing to change.
// `fallbacks` defaults to `kNew`, and `{}` writes an empty list.
struct Shape {
  const char* name;
  std::string doc;
  std::optional<std::string> edited;  // nullopt: nothing to change
  std::vector<std::string> fallbacks = kNew;
};

TEST(EditFallbacks, ChangesOnlyTheFallbacksValue) {
  // Left without its closing brace so that a case can end it with " }" or continue it with ",
  // fallbacks = ... }".
  const std::string kInline =
      "client = { peer_id = \"p\", identity_key = \"i\", server_public_key = \"s\", "
      "server_endpoint = \"vpn.example:443\"";
  // In every expected text the old value is replaced in place, or a line or element is inserted
  // after the client's last own key/value. That insertion point is past any trailing comment on
  // that line and before the blank lines, comments and later [client.x] headers leading to the
  // next table.
  const Shape shapes[] = {
      {"a value under [client]", "[client]\n" + kRequired + "fallbacks = [\"203.0.113.9\"]\ntls = true\n",
       "[client]\n" + kRequired + "fallbacks = " + kList + "\ntls = true\n"},
      {"no fallbacks: a line after the last key", "[client]\n" + kRequired,
       "[client]\n" + kRequired + "fallbacks = " + kList + "\n"},
      {"comments, blank lines, key order, quoting and unknown keys",
       "# mine\n\n[client]\ntls = false   # plain\n  'server_endpoint'=\"vpn.example:443\"\ncolour = 'blue'\n"
       "peer_id = 'p'\n\nidentity_key = \"i\"\nserver_public_key = \"\"\"s\"\"\"\n\n# the end\n",
       "# mine\n\n[client]\ntls = false   # plain\n  'server_endpoint'=\"vpn.example:443\"\ncolour = 'blue'\n"
       "peer_id = 'p'\n\nidentity_key = \"i\"\nserver_public_key = \"\"\"s\"\"\"\nfallbacks = " +
           kList + "\n\n# the end\n"},
      {"a multi-line array with comments inside",
       "[client]\n" + kRequired +
           "fallbacks = [\n  \"203.0.113.9\", # first\n  # none\n  '203.0.113.10',\n]  # cached\ntls = true\n",
       "[client]\n" + kRequired + "fallbacks = " + kList + "  # cached\ntls = true\n"},
      {"an inline comment after the value", "[client]\n" + kRequired + "fallbacks = [] # from the server\n",
       "[client]\n" + kRequired + "fallbacks = " + kList + " # from the server\n"},
      {"a comment after the last value stays on its line", "[client]\n" + kRequired + "tls = true # on\n",
       "[client]\n" + kRequired + "tls = true # on\nfallbacks = " + kList + "\n"},
      {"CRLF: replaced", crlf("[client]\n" + kRequired + "fallbacks = [\n\"1.1.1.1\",\n]\n"),
       crlf("[client]\n" + kRequired + "fallbacks = " + kList + "\n")},
      {"CRLF: the added line ends as the others", crlf("[client]\n" + kRequired + "[stealth]\n"),
       crlf("[client]\n" + kRequired + "fallbacks = " + kList + "\n[stealth]\n")},
      {"no final newline", "[client]\n" + kRequired + "tls = true",
       "[client]\n" + kRequired + "tls = true\nfallbacks = " + kList},
      {"no final newline in a CRLF file", crlf("[client]\n" + kRequired) + "tls = true",
       crlf("[client]\n" + kRequired + "tls = true\nfallbacks = " + kList)},
      {"[client] first: before the blank line and comment leading into the next table",
       "[client]\n" + kRequired + "\n# next\n[stealth]\nenabled = true\n",
       "[client]\n" + kRequired + "fallbacks = " + kList + "\n\n# next\n[stealth]\nenabled = true\n"},
      {"[client] last", "top = 1\n[stealth]\nenabled = true\n\n[client]\n" + kRequired,
       "top = 1\n[stealth]\nenabled = true\n\n[client]\n" + kRequired + "fallbacks = " + kList + "\n"},
      {"[client] between, with sub-tables after it",
       "[a]\nfallbacks = [\"9.9.9.9\"]\n[client]\n" + kRequired + "[client.extra]\nfallbacks = []\n[[x]]\ny = 2\n",
       "[a]\nfallbacks = [\"9.9.9.9\"]\n[client]\n" + kRequired + "fallbacks = " + kList +
           "\n[client.extra]\nfallbacks = []\n[[x]]\ny = 2\n"},
      {"a sub-table before [client]", "[client.extra]\nz = 1\n[ \"client\" ]\n" + kRequired,
       "[client.extra]\nz = 1\n[ \"client\" ]\n" + kRequired + "fallbacks = " + kList + "\n"},
      {"quoted and escaped keys", "[\"cli\\u0065nt\"]\n" + kRequired + "\"fallbacks\" = []\n",
       "[\"cli\\u0065nt\"]\n" + kRequired + "\"fallbacks\" = " + kList + "\n"},
      {"look-alikes inside strings",
       "note = \"\"\"\n[client]\nfallbacks = []\n\"\"\"\nliteral = '''\n[client]'''\n[client]\n" + kRequired +
           "last = \"x # y\"  # z\n",
       "note = \"\"\"\n[client]\nfallbacks = []\n\"\"\"\nliteral = '''\n[client]'''\n[client]\n" + kRequired +
           "last = \"x # y\"  # z\nfallbacks = " + kList + "\n"},
      {"dates, floats and a dotted key as the last values",
       "[client]\n" + kRequired + "when = 1979-05-27 07:32:00Z\nx.y = [1.5, { z = 2 }]\n",
       "[client]\n" + kRequired + "when = 1979-05-27 07:32:00Z\nx.y = [1.5, { z = 2 }]\nfallbacks = " + kList + "\n"},
      {"an inline table", kInline + " }  # inline\n[stealth]\n",
       kInline + ", fallbacks = " + kList + " }  # inline\n[stealth]\n"},
      {"an inline table with fallbacks", kInline + ", fallbacks = [ ], tls = true }\n",
       kInline + ", fallbacks = " + kList + ", tls = true }\n"},
      {"dotted keys at the top",
       "client.peer_id = \"p\"\nclient.identity_key = \"i\"\nother = 1\nclient . server_public_key = \"s\"\n"
       "client.server_endpoint = \"vpn.example:443\"\n\n[stealth]\n",
       "client.peer_id = \"p\"\nclient.identity_key = \"i\"\nother = 1\nclient . server_public_key = \"s\"\n"
       "client.server_endpoint = \"vpn.example:443\"\nclient.fallbacks = " +
           kList + "\n\n[stealth]\n"},
      {"dotted keys with fallbacks",
       "client.fallbacks = ['1.1.1.1']\nclient.peer_id = \"p\"\nclient.identity_key = \"i\"\n"
       "client.server_public_key = \"s\"\nclient.server_endpoint = \"vpn.example:443\"\n",
       "client.fallbacks = " + kList +
           "\nclient.peer_id = \"p\"\nclient.identity_key = \"i\"\n"
           "client.server_public_key = \"s\"\nclient.server_endpoint = \"vpn.example:443\"\n"},
      {"the array form of four", "client = [\"p\", \"i\", \"s\", \"vpn.example:443\"] # array\n",
       "client = [\"p\", \"i\", \"s\", \"vpn.example:443\", " + kList + "] # array\n"},
      {"the array form of six, over lines",
       "client = [\n  \"p\", \"i\", \"s\", \"vpn.example:443\",\n  [], # none yet\n  true,\n]\n",
       "client = [\n  \"p\", \"i\", \"s\", \"vpn.example:443\",\n  " + kList + ", # none yet\n  true,\n]\n"},
      {"a byte order mark", "\xEF\xBB\xBF[client]\n" + kRequired,
       "\xEF\xBB\xBF[client]\n" + kRequired + "fallbacks = " + kList + "\n"},
      {"sub-tables of client under later headers",
       "[client]\n" + kRequired + "tls = true\n[client.x.y]\n[client.x]\nq = 1\n[[client.l]]\nz = 2\n",
       "[client]\n" + kRequired + "tls = true\nfallbacks = " + kList +
           "\n[client.x.y]\n[client.x]\nq = 1\n[[client.l]]\nz = 2\n"},
      {"dotted keys at the top, a deeper one last, a sub-table after",
       "client.peer_id = \"p\"\nclient.identity_key = \"i\"\nclient.server_public_key = \"s\"\n"
       "client.server_endpoint = \"e\"\nclient.x.y = 1 # deep\n[client.sub]\nk = 1\n",
       "client.peer_id = \"p\"\nclient.identity_key = \"i\"\nclient.server_public_key = \"s\"\n"
       "client.server_endpoint = \"e\"\nclient.x.y = 1 # deep\nclient.fallbacks = " +
           kList + "\n[client.sub]\nk = 1\n"},
      {"non-ASCII text and tabs before the place in an inline table",
       "client = { peer_id = \"é\",\tidentity_key = \"i\", server_public_key = \"s\", server_endpoint = \"€\", "
       "x.y = \"ø\" }\n",
       "client = { peer_id = \"é\",\tidentity_key = \"i\", server_public_key = \"s\", server_endpoint = \"€\", "
       "x.y = \"ø\", fallbacks = " +
           kList + " }\n"},
      {"non-ASCII text and tabs before the place in the array form, with a byte order mark and CRLF",
       "\xEF\xBB\xBF# ü\r\nclient = [\t\"pé\",\t\"ü€\", \"s\", \"e\",\t[\"1.1.1.1\"],\ttrue]\r\n",
       "\xEF\xBB\xBF# ü\r\nclient = [\t\"pé\",\t\"ü€\", \"s\", \"e\",\t" + kList + ",\ttrue]\r\n"},
      {"an empty list",
       "[client]\n" + kRequired + "fallbacks = [\"1.1.1.1\"]\n",
       "[client]\n" + kRequired + "fallbacks = []\n",
       {}},
      {"texts that need escapes",
       "[client]\n" + kRequired,
       "[client]\n" + kRequired + R"(fallbacks = ["a\"b\\c", "é"])" + "\n",
       {"a\"b\\c", "é"}},
      {"the same texts, quoted otherwise",
       "[client]\n" + kRequired + "fallbacks = [ '198.51.100.1', \"2001:db8::5\" ]\n", std::nullopt},
      {"the same texts in the array form",
       "client = [\"p\", \"i\", \"s\", \"e\", [\"198.51.100.1\", \"2001:db8::5\"]]\n", std::nullopt},
      {"no fallbacks and none to write", "[client]\n" + kRequired, std::nullopt, {}},
  };
  // Each case runs against the same function, and nothing is carried between cases.
  for (const Shape& s : shapes) {
    // Names the failing shape, since the cases share one loop.
    SCOPED_TRACE(s.name);
    auto got = edit_fallbacks(s.doc, s.fallbacks);
    // An ASSERT returns from the whole test, so a shape that fails to edit hides the outcome of
    // the shapes after it.
    ASSERT_TRUE(got) << got.error().message();
    // Compares optionals, so a text where nullopt was expected fails too, and the other way round.
    EXPECT_EQ(*got, s.edited);
  }
}

TEST(EditFallbacks, ADocumentThatDoesNotReadFails) {
  // A syntax error (an unclosed header), a document without `client`, and `peer_id` of the wrong
  // type. Each fails in `parse_config` before any splice is planned.
  for (const std::string doc : {"[client\n", "[stealth]\n", "[client]\npeer_id = 1\n"}) {
    EXPECT_FALSE(edit_fallbacks(doc, kNew)) << doc;
  }
}

// Where dotted keys make `client`, the added line adds a '.' to the
// document's keys. At the reader's limit the edited text would no longer
// read, and the next start-up would fail: it is refused instead.
TEST(EditFallbacks, AnEditTheReaderWouldRefuseIsNotReturned) {
  // The four `client.` keys hold four separators, and each `k<i>.v` line adds one more for i from
  // 4 below `separators`. So document(n) holds exactly n separators, e.g. document(6) has two
  // extra lines and six in all. The extra keys sit under [extras], so `client` stays a table made
  // by dotted keys at the top.
  auto document = [](std::size_t separators) {
    // With dotted keys making `client`, the edit adds a "client.fallbacks = " line after
    // `client.server_endpoint`, which is one more separator.
    std::string text =
        "client.peer_id = \"p\"\nclient.identity_key = \"i\"\nclient.server_public_key = \"s\"\n"
        "client.server_endpoint = \"e\"\n[extras]\n";
    for (std::size_t i = 4; i < separators; ++i) text += "k" + std::to_string(i) + ".v = 1\n";
    return text;
  };
  // This text reads, but once edited it would hold kMaxKeySeparators + 1 separators. The read-back
  // in `edit_fallbacks` then fails, and so does the call.
  const std::string at_limit = document(kMaxKeySeparators);
  ASSERT_TRUE(parse_config(at_limit));
  EXPECT_FALSE(edit_fallbacks(at_limit, kNew));

  // One separator below the limit, the edited text reaches the limit exactly and still reads.
  auto below = edit_fallbacks(document(kMaxKeySeparators - 1), kNew);
  ASSERT_TRUE(below) << below.error().message();
  // The document has no `fallbacks`, so a text must come back, not nullopt.
  ASSERT_TRUE(*below);
  // Reading the returned text back must give the new list in order, which confirms that the
  // inserted line lands in `client`.
  auto read_back = parse_config(**below);
  ASSERT_TRUE(read_back) << read_back.error().message();
  EXPECT_EQ(read_back->client.fallbacks, kNew);
}

}  // namespace
}  // namespace vantrel::cli
