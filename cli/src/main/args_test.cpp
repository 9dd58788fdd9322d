/*
 * Tests parse_args and hide_identity with argument lists a user would type. The parse tests
 * compare whole Args values, so a lost default or a misplaced value shows as a mismatch. Usage
 * errors are checked by their status 2 alone, because their text goes to stderr. The hide_identity
 * test also parses each line before and after masking, which proves that only what the parser took
 * as the identity changed.
 */
#include "cli/src/main/args.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrel::cli {
namespace {

// argv is a copy, so inserting the program name at index 0 leaves the caller's list alone;
// parse_args treats index 0 as the program name and scans from 1.
std::expected<Args, int> parse(std::vector<const char*> argv) {
  argv.insert(argv.begin(), "vantrel-cli");
  return parse_args(static_cast<int>(argv.size()), argv.data());
}

// Both optionals stay empty: a line with neither a file nor connect passes the parser and is
// refused later, with status 1.
TEST(Args, NothingGivenParses) { EXPECT_EQ(parse({}), Args{}); }

TEST(Args, ConnectDefaults) {
  auto a = parse({"connect", "--peer-id", "p", "--identity", "i", "--server-pub", "s"});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->command, (Connect{"127.0.0.1:443", "p", "i", "s", false}));
  EXPECT_FALSE(a->config);
}

TEST(Args, ConfigAndConnectFillBoth) {
  // An empty --server and a padded peer id both pass, because the parser neither trims nor rejects
  // values.
  auto a = parse({"-c", "/etc/v.toml", "connect", "--server", "", "--peer-id", " p ", "--identity", "i", "--server-pub",
                  "s", "--stealth"});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->config, "/etc/v.toml");
  EXPECT_EQ(a->command, (Connect{"", " p ", "i", "s", true})) << "values are kept exactly as typed";
}

TEST(Args, LongConfigForm) {
  auto a = parse({"--config", "x.toml"});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->config, "x.toml");
}

// split_empty_values turns "--opt=" into "--opt" and an empty argument. Without it, in the first
// case the parser would take "--stealth" as the server and leave stealth false.
TEST(Args, EmptyValueAfterEqualsIsEmpty) {
  struct Case {
    const char* name;
    std::vector<const char*> argv;
    Args expected;
  };
  // In the last case no argument is split. The name looked up is everything before the final '=',
  // and "--config=a" and "--peer-id=" match no option, so the parser splits these at their first
  // '='.
  const Case cases[] = {
      {"server, then a flag",
       {"connect", "--server=", "--stealth", "--peer-id", "p", "--identity", "i", "--server-pub", "s"},
       Args{std::nullopt, Connect{"", "p", "i", "s", true}}},
      {"peer id, then an option",
       {"connect", "--peer-id=", "--server-pub", "c", "--identity", "i"},
       Args{std::nullopt, Connect{"127.0.0.1:443", "", "i", "c", false}}},
      {"every connect option",
       {"connect", "--server=", "--peer-id=", "--identity=", "--server-pub="},
       Args{std::nullopt, Connect{"", "", "", "", false}}},
      {"config, then connect",
       {"--config=", "connect", "--peer-id=p", "--identity", "i", "--server-pub", "s"},
       Args{"", Connect{"127.0.0.1:443", "p", "i", "s", false}}},
      {"only the first '=' splits",
       {"--config=a=", "connect", "--peer-id==", "--identity=i", "--server-pub=s"},
       Args{"a=", Connect{"127.0.0.1:443", "=", "i", "s", false}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.argv), c.expected) << c.name;
}

TEST(Args, EmptyValueErrors) {
  // Each line fails for its own reason. "--stealth=" is caught before parsing. "--unknown=" is not
  // split and is unknown. The doubled "--server=" trips the once-only policy. --config belongs to
  // the root, not to connect. After "--", the split pieces are positionals, which neither command
  // takes.
  const std::vector<const char*> cases[] = {
      {"connect", "--peer-id", "p", "--identity", "i", "--server-pub", "s", "--stealth="},
      {"connect", "--peer-id", "p", "--identity", "i", "--server-pub", "s", "--unknown="},
      {"connect", "--peer-id", "p", "--identity", "i", "--server-pub", "s", "--server=", "--server="},
      {"connect", "--peer-id", "p", "--identity", "i", "--server-pub", "s", "--config="},
      {"connect", "--peer-id", "p", "--identity", "i", "--server-pub", "s", "--", "--server="},
  };
  for (const auto& argv : cases) EXPECT_EQ(parse(argv), std::unexpected(2)) << argv.back();
}

// An option takes the next argument whatever it looks like, so a value may
// read like an option; the checks before parsing read it as a value too.
TEST(Args, AValueMayLookLikeAnOption) {
  // option_values reads "--stealth=1" as --peer-id's value, so the check for a value given to
  // --stealth skips it. --identity then takes "--server-pub" as its value, and --server-pub takes
  // "--identity".
  auto a = parse({"connect", "--peer-id", "--stealth=1", "--identity", "--server-pub", "--server-pub", "--identity"});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->command, (Connect{"127.0.0.1:443", "--stealth=1", "--server-pub", "--identity", false}));
}

TEST(HideIdentity, OverwritesWhatTheParserTakesAsTheIdentity) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> shown;
  };
  // Each mask keeps its value's length: "SEED2" becomes five 'x', and "--peer-id" taken as the
  // identity becomes nine. "-c--identity" is a glued config path, and "--identity-file" and
  // "--identityx" differ from the exact name, so none of them is touched.
  const Case cases[] = {
      {"separate value",
       {"connect", "--peer-id", "p", "--identity", "SEED", "--server-pub", "s"},
       {"connect", "--peer-id", "p", "--identity", "xxxx", "--server-pub", "s"}},
      {"after '='",
       {"connect", "--identity=SEED", "--stealth", "--peer-id=p", "--server-pub=s"},
       {"connect", "--identity=xxxx", "--stealth", "--peer-id=p", "--server-pub=s"}},
      {"given twice",
       {"connect", "--identity", "SEED", "--identity=SEED2"},
       {"connect", "--identity", "xxxx", "--identity=xxxxx"}},
      {"the same text as another option's value",
       {"connect", "--peer-id", "SEED", "--identity", "SEED", "--server-pub", "s"},
       {"connect", "--peer-id", "SEED", "--identity", "xxxx", "--server-pub", "s"}},
      {"another option's value named like the option",
       {"connect", "--peer-id", "--identity", "--identity", "SEED", "--server-pub", "s"},
       {"connect", "--peer-id", "--identity", "--identity", "xxxx", "--server-pub", "s"}},
      {"a value named like another option",
       {"connect", "--identity", "--peer-id", "--peer-id", "p", "--server-pub", "s"},
       {"connect", "--identity", "xxxxxxxxx", "--peer-id", "p", "--server-pub", "s"}},
      {"the config path named like the option",
       {"-c", "--identity", "connect", "--identity", "SEED", "--peer-id", "p", "--server-pub", "s"},
       {"-c", "--identity", "connect", "--identity", "xxxx", "--peer-id", "p", "--server-pub", "s"}},
      {"a config path glued to -c",
       {"-c--identity", "connect", "--identity", "S", "--peer-id", "p", "--server-pub", "s"},
       {"-c--identity", "connect", "--identity", "x", "--peer-id", "p", "--server-pub", "s"}},
      {"no options after '--'",
       {"connect", "--identity", "SEED", "--", "--identity", "X"},
       {"connect", "--identity", "xxxx", "--", "--identity", "X"}},
      {"empty", {"connect", "--identity=", "--identity", ""}, {"connect", "--identity=", "--identity", ""}},
      {"no value", {"connect", "--server", "s", "--identity"}, {"connect", "--server", "s", "--identity"}},
      {"a longer name",
       {"connect", "--identity-file", "f", "--identityx=y"},
       {"connect", "--identity-file", "f", "--identityx=y"}},
  };
  const auto parsed = [](const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    return parse(argv);
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "vantrel-cli");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    // The pointers go into the strings of args. They are taken only after the insert, which could
    // move those strings, and they are dropped before the erase.
    hide_identity(static_cast<int>(argv.size()), argv.data());
    args.erase(args.begin());
    EXPECT_EQ(args, c.shown) << c.name;
    // Where the parser accepts the line, what was hidden is what it took as
    // the identity, and nothing else.
    auto before = parsed(c.args);
    // Lines the parser refuses have no parse to compare. An example is "no value", where
    // --identity ends the arguments without a value.
    if (!before || !before->command) continue;
    // The expected identity is the parsed one with every byte replaced by 'x'. If any other
    // argument was masked as well, such as an equal peer id, the equality breaks.
    before->command->identity.assign(before->command->identity.size(), 'x');
    EXPECT_EQ(parsed(c.shown), before) << c.name;
  }
}

}  // namespace
}  // namespace vantrel::cli
