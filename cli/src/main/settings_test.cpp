/*
 * Tests the path from command line to start-up settings. Covered cases: endpoint and peer id
 * refusals with their exact error chains, server name choice, pre-resolution logging, endpoint
 * list order with repeats dropped, the choice of source, file read and parse errors, the warnings
 * for exposed files and unknown keys, and the size and UTF-8 bounds of reading. Log lines are
 * captured per case and compared only for the "vantrel" target, so output from other targets does
 * not affect the tests. Files are written into a fresh temporary directory each time.
 */
#include "cli/src/main/settings.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/block_on.hpp"
#include "common/test/log_capture.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/temp_dir.hpp"

namespace vantrel::cli {
namespace {

using log::Level;
using LogLine = std::pair<Level, std::string>;

// Keeps only level and message of records on the "vantrel" target, dropping other targets, so
// expectations can list whole lines.
std::vector<LogLine> vantrel_lines(const log::Capture& cap) {
  std::vector<LogLine> out;
  for (auto& r : cap.records()) {
    if (r.target == "vantrel") out.emplace_back(r.level, r.message);
  }
  return out;
}

// Assumes `ip` is a valid address text; the result is dereferenced unchecked.
net::SocketAddress sa(const char* ip, unsigned short port) { return net::SocketAddress(*net::parse_ip(ip), port); }

// value() makes a test fail loudly on a bad endpoint text instead of yielding an empty endpoint.
net::Endpoint endpoint(const char* text) { return net::parse_endpoint(text).value(); }

TEST(CheckServerEndpoint, WhatIsWrongUnderTheFormExpected) {
  const std::string expected = "\": expected host:port or [IPv6 address]:port with a port from 1 to 65535";
  // An empty chain means the text must be accepted; otherwise the chain holds the outer message,
  // then the parser's cause.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"vpn.example.com:443", {}},
      {"[2001:db8::1]:443", {}},
      {"vpn.example.com", {"Invalid server endpoint \"vpn.example.com" + expected, "no port"}},
      {"", {"Invalid server endpoint \"" + expected, "empty text"}},
      {"2001:db8::1",
       {"Invalid server endpoint \"2001:db8::1" + expected, "more than one ':' (an IPv6 address goes in brackets)"}},
      {" 192.0.2.1:443",
       {"Invalid server endpoint \" 192.0.2.1:443" + expected,
        "host \" 192.0.2.1\" is neither an IP address nor a host name"}},
  };
  for (const auto& [text, chain] : cases) {
    auto checked = check_server_endpoint(text);
    if (chain.empty()) {
      ASSERT_TRUE(checked) << text << ": " << checked.error().full();
      // An accepted text must come back exactly as net::parse_endpoint gives it.
      EXPECT_EQ(*checked, net::parse_endpoint(text).value());
    } else {
      ASSERT_FALSE(checked) << text;
      EXPECT_EQ(checked.error().chain(), chain);
    }
  }
}

TEST(SniHost, HostNamesOnlyWithTlsOrStealth) {
  struct Case {
    const char* endpoint;
    bool tls, stealth;
    std::optional<std::string> sni;
  };
  // Host names keep their case, e.g. "Vpn.Example". IP literals never get a server name, even with
  // both TLS and stealth on.
  const Case cases[] = {
      {"vpn.example:443", true, false, "vpn.example"}, {"vpn.example:443", false, true, "vpn.example"},
      {"vpn.example:443", false, false, std::nullopt}, {"10.0.0.1:443", true, true, std::nullopt},
      {"Vpn.Example:443", true, false, "Vpn.Example"}, {"[2001:db8::1]:443", true, false, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sni_host(endpoint(c.endpoint), c.tls, c.stealth), c.sni) << c.endpoint;

  // Positional fields: server, peer id, identity, server public key, stealth. With stealth on, the
  // name is set even though `connect` has no tls flag.
  Connect connect{"vpn.example:443", "peer", "id", "pub", true};
  auto s = settings_from_connect(connect);
  ASSERT_TRUE(s) << s.error().full();
  // tls is left out of the expected config, so it must keep its default after `connect`.
  EXPECT_EQ(s->config, (client::SessionConfig{.server_endpoint = endpoint("vpn.example:443"),
                                              .peer_id = "peer",
                                              .identity_key = "id",
                                              .server_public_key = "pub",
                                              .sni_host = "vpn.example",
                                              .stealth = true}));
  // `connect` has no path and no fallbacks.
  EXPECT_EQ(s->config_path, std::nullopt);
  EXPECT_TRUE(s->fallbacks.empty());
}

TEST(PreResolved, FirstAddressOrTheEndpoint) {
  struct Case {
    const char* name;
    const char* endpoint;
    Result<std::vector<net::SocketAddress>> lookup;
    std::string result;
    std::vector<LogLine> logs;
  };
  // Lookup results are given directly, so these cases need no resolver.
  const Case cases[] = {
      {"several addresses",
       "vpn.example:443",
       std::vector{sa("10.0.0.5", 443), sa("10.0.0.6", 443)},
       "10.0.0.5:443",
       {{Level::Info, "Pre-resolved vpn.example → 10.0.0.5 (reconnects will use IP)"}}},
      {"IPv6 in brackets",
       "vpn.example:10443",
       std::vector{sa("2001:db8:9:1:2:3:4:5", 10443)},
       "[2001:db8:9:1:2:3:4:5]:10443",
       {{Level::Info, "Pre-resolved vpn.example → 2001:db8:9:1:2:3:4:5 (reconnects will use IP)"}}},
      {"no address", "vpn.example:443", std::vector<net::SocketAddress>{}, "vpn.example:443", {}},
      {"resolver error",
       "vpn.example:443",
       std::unexpected(Error("no such host").context("outer")),
       "vpn.example:443",
       {{Level::Warn, "Could not pre-resolve vpn.example: outer — reconnects will fall back to hostname"}}},
  };
  for (const auto& c : cases) {
    log::Capture cap;
    EXPECT_EQ(net::endpoint_text(pre_resolved(endpoint(c.endpoint), c.lookup)), c.result) << c.name;
    EXPECT_EQ(vantrel_lines(cap), c.logs) << c.name;
  }
}

TEST(Startup, EndpointListAndSessionConfig) {
  // Keeps a runtime with two threads alive while block_on drives the start-up coroutine with its
  // host lookup.
  Runtime rt(2);
  // The expected first entry is whatever this machine resolves localhost to first, so the test
  // does not depend on IPv4 or IPv6.
  auto local = net::lookup_host_blocking("localhost", 8443);
  ASSERT_TRUE(local && !local->empty());
  const std::string local_ip = net::address_text(local->front().address());
  const std::string local_entry = net::endpoint_text(net::Endpoint{local->front().address(), 8443});

  struct Case {
    const char* name;
    std::string endpoint;
    std::vector<std::string> fallbacks;
    bool tls, stealth;
    std::vector<std::string> endpoints;
    std::optional<std::string> sni;
    std::vector<LogLine> logs;
  };
  const std::string not_an_address =
      "\" is not an IP address — ignored (a fallback is an address, without a port: it takes the port of "
      "server_endpoint)";
  const Case cases[] = {
      {"IP literal: not resolved, not repeated",
       "10.0.0.1:443",
       {"10.0.0.2", "not an address", "fd00::2", "10.0.0.3:443", "10.0.0.2", "10.0.0.1", "[fd00::3]",
        "FD00:0:0:0:0:0:0:2"},
       true,
       false,
       {"10.0.0.1:443", "10.0.0.2:443", "[fd00::2]:443"},
       std::nullopt,
       {{Level::Warn, "Fallback \"not an address" + not_an_address},
        {Level::Warn, "Fallback \"10.0.0.3:443" + not_an_address},
        {Level::Warn, "Fallback \"[fd00::3]" + not_an_address}}},
      {"host name that resolves",
       "localhost:8443",
       {"10.0.0.9"},
       true,
       false,
       {local_entry, "10.0.0.9:8443", "localhost:8443"},
       "localhost",
       {{Level::Info, "Pre-resolved localhost → " + local_ip + " (reconnects will use IP)"}}},
      {"IPv6 address: not resolved, not repeated, however written",
       "[2001:db8::1]:8443",
       {"2001:db8:0:0:0:0:0:1", "10.0.0.2"},
       false,
       true,
       {"[2001:db8::1]:8443", "10.0.0.2:8443"},
       std::nullopt,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config config{ClientConfigSection{.peer_id = "peer",
                                      .identity_key = "id",
                                      .server_public_key = "pub",
                                      .server_endpoint = c.endpoint,
                                      .fallbacks = c.fallbacks,
                                      .tls = c.tls},
                  StealthConfigSection{.enabled = c.stealth}};
    log::Capture cap;
    auto settings = settings_from_config(config, "cfg.toml");
    ASSERT_TRUE(settings) << settings.error().full();
    // A copy of the settings is passed because prepare_startup consumes what it gets.
    StartupSettings startup = block_on(prepare_startup(*settings));
    std::vector<std::string> written;
    for (const auto& e : startup.endpoints) written.push_back(net::endpoint_text(e));
    EXPECT_EQ(written, c.endpoints);
    EXPECT_EQ(startup.config, (client::SessionConfig{.server_endpoint = net::parse_endpoint(c.endpoint).value(),
                                                     .peer_id = "peer",
                                                     .identity_key = "id",
                                                     .server_public_key = "pub",
                                                     .sni_host = c.sni,
                                                     .stealth = c.stealth,
                                                     .tls = c.tls}));
    // The path given to settings_from_config survives start-up unchanged.
    EXPECT_EQ(startup.config_path, "cfg.toml");
    EXPECT_EQ(vantrel_lines(cap), c.logs);
  }
}

// What no retry could mend ends the start-up, from the file as from
// `connect`: an endpoint no connection can use, a peer id no handshake
// carries.
TEST(Startup, SettingsNoConnectionCanUse) {
  const std::string form = "\": expected host:port or [IPv6 address]:port with a port from 1 to 65535";
  struct Case {
    const char* name;
    std::string endpoint;
    std::string peer_id;
    std::vector<std::string> chain;
  };
  // Every case runs against both the file and `connect` sources, which must refuse it with the
  // same chain.
  const Case cases[] = {
      {"no ':' at all", "vpn.example", "peer", {"Invalid server endpoint \"vpn.example" + form, "no port"}},
      {"ending in ':'", "vpn.example:", "peer", {"Invalid server endpoint \"vpn.example:" + form, "no port"}},
      {"a blank before the address",
       " 192.0.2.1:443",
       "peer",
       {"Invalid server endpoint \" 192.0.2.1:443" + form,
        "host \" 192.0.2.1\" is neither an IP address nor a host name"}},
      {"a word after the address",
       "192.0.2.1 junk:443",
       "peer",
       {"Invalid server endpoint \"192.0.2.1 junk:443" + form,
        "host \"192.0.2.1 junk\" is neither an IP address nor a host name"}},
      {"a blank in the name",
       "a b:443",
       "peer",
       {"Invalid server endpoint \"a b:443" + form, "host \"a b\" is neither an IP address nor a host name"}},
      {"the longest peer id", "192.0.2.1:443", std::string(65'397, 'p'), {}},
      {"a peer id one byte longer",
       "192.0.2.1:443",
       std::string(65'398, 'p'),
       {"peer_id of 65398 bytes is too long: the handshake carries at most 65397"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config config{ClientConfigSection{.peer_id = c.peer_id,
                                      .identity_key = "id",
                                      .server_public_key = "pub",
                                      .server_endpoint = c.endpoint,
                                      .fallbacks = {}},
                  StealthConfigSection{}};
    const Connect connect{c.endpoint, c.peer_id, "id", "pub", false};
    // Both sources' results are built from the same case and compared against the same
    // expectation.
    for (auto got : {settings_from_config(config, "cfg.toml"), settings_from_connect(connect)}) {
      if (c.chain.empty()) {
        EXPECT_TRUE(got) << got.error().full();
      } else {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().chain(), c.chain);
      }
    }
  }
}

TEST(SettingsFromArgs, SourcesAndFileErrors) {
  testing::TempDir dir;
  const std::string base = dir.path().string();
  const std::string doc =
      "[client]\npeer_id = \"p\"\nidentity_key = \"i\"\nserver_public_key = \"s\"\n"
      "server_endpoint = \"vpn.example:443\"\nfallbacks = [\"10.0.0.2\", \"x\"]\ntls = true\n";
  // The path as typed, with its doubled slash, is what the errors show.
  dir.write("valid.toml", doc);
  const std::string typed = base + "//valid.toml";
  const std::string missing = base + "/missing.toml";
  // Bytes that are not UTF-8 are refused while reading, so the error sits under "Failed to read".
  const std::string not_utf8 = dir.write("latin1.toml", "[client]\npeer_id = \"caf\xe9\"\n");
  const std::string bad_toml = dir.write("bad.toml", "[client]\npeer_id = \n");
  const std::string no_client = dir.write("no-client.toml", "[server]\n");
  const Connect connect{"10.9.9.9:1", "cp", "ci", "cs", true};

  struct Case {
    const char* name;
    Args args;
    std::variant<Settings, std::vector<std::string>> expected;  // settings, or the error chain
  };
  Settings from_file;
  // Positional fields: endpoint, peer id, identity, server public key, server name, stealth off,
  // tls on. TLS is what gives the name "vpn.example".
  from_file.config = {endpoint("vpn.example:443"), "p", "i", "s", "vpn.example", false, true};
  from_file.config_path = typed;
  from_file.fallbacks = {*net::parse_ip("10.0.0.2")};

  // Each case gives either the expected settings or the expected error chain.
  const Case cases[] = {
      {"file", Args{typed, std::nullopt}, from_file},
      {"file wins over connect", Args{typed, connect}, from_file},
      {"connect", Args{std::nullopt, connect}, settings_from_connect(connect).value()},
      {"neither", Args{},
       std::vector<std::string>{
           "Either --config <PATH> or a 'connect' command must be provided. Use --help for more information."}},
      {"missing file", Args{missing, connect},
       std::vector<std::string>{"Failed to read config file: " + missing, "No such file or directory"}},
      {"a directory", Args{base, std::nullopt},
       std::vector<std::string>{"Failed to read config file: " + base, "Is a directory"}},
      {"not UTF-8", Args{not_utf8, std::nullopt},
       std::vector<std::string>{"Failed to read config file: " + not_utf8, "stream did not contain valid UTF-8"}},
      {"no client table", Args{no_client, std::nullopt},
       std::vector<std::string>{"Failed to parse config file: " + no_client, "missing field `client`"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = settings_from_args(c.args);
    if (auto* s = std::get_if<Settings>(&c.expected)) {
      ASSERT_TRUE(got) << got.error().full();
      EXPECT_EQ(*got, *s);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().chain(), std::get<std::vector<std::string>>(c.expected));
    }
  }

  // A TOML syntax error is the single cause, with its position.
  auto bad = settings_from_args(Args{bad_toml, std::nullopt});
  ASSERT_FALSE(bad);
  ASSERT_EQ(bad.error().chain().size(), 2u);
  EXPECT_EQ(bad.error().message(), "Failed to parse config file: " + bad_toml);
  // Column 11 is just past "peer_id = " (ten characters), where the missing value should start.
  EXPECT_TRUE(bad.error().chain()[1].starts_with("TOML parse error at line 2, column 11\n")) << bad.error().chain()[1];
}

// Start-up warns of what the run goes on without: a file others may read
// or change, and keys it ignores, each once, with the known key it is close
// to.
TEST(SettingsFromArgs, WarnsOfAnExposedFileAndOfUnknownKeys) {
  const std::string client =
      "[client]\npeer_id = \"p\"\nidentity_key = \"i\"\nserver_public_key = \"s\"\n"
      "server_endpoint = \"10.0.0.1:443\"\n";
  struct Case {
    const char* name;
    std::string doc;
    mode_t mode;
    std::vector<std::string> warnings;  // {path} stands for the path
  };
  const std::string exposed =
      "Config file {path} can be read or written by group or others (mode {mode}) and holds the identity key — "
      "restrict it with `chmod 600 {path}`";
  // 0600 and 0400 give group and others no access. 0644, 0660 and 0602 each give one of them read
  // or write and trigger the warning.
  const Case cases[] = {
      {"0600", client, 0600, {}},
      {"0400", client, 0400, {}},
      {"0644", client, 0644, {exposed}},
      {"0660", client, 0660, {exposed}},
      {"0602: others may write", client, 0602, {exposed}},
      {"typos",
       "version = 3\n" + client + "tsl = true\nfallback = []\n[stelth]\nenabled = true\n",
       0600,
       {"Unknown key `version` at the top level at line 1, column 1 — ignored",
        "Unknown key `tsl` in [client] at line 7, column 1 — ignored (did you mean `tls`?)",
        "Unknown key `fallback` in [client] at line 8, column 1 — ignored (did you mean `fallbacks`?)",
        "Unknown table [stelth] at line 9, column 2 — ignored (did you mean `stealth`?)"}},
      {"tables inside the known ones",
       client + "[client.extra]\n[stealth]\nEnabled = true\n",
       0600,
       {"Unknown table [client.extra] at line 6, column 9 — ignored",
        "Unknown key `Enabled` in [stealth] at line 8, column 1 — ignored (did you mean `enabled`?)"}},
      {"a long key is cut",
       client + std::string(200, 'k') + " = 1\n",
       0600,
       {"Unknown key `" + std::string(120, 'k') + "...` in [client] at line 6, column 1 — ignored"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string path = dir.write("client.toml", c.doc);
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    std::vector<LogLine> expected;
    for (std::string w : c.warnings) {
      // The path appears twice in the exposure warning, so every "{path}" is replaced. The mode is
      // written as four octal digits, e.g. 0644.
      for (std::size_t at; (at = w.find("{path}")) != std::string::npos;) w.replace(at, 6, path);
      if (auto at = w.find("{mode}"); at != std::string::npos) w.replace(at, 6, fmt::format("{:04o}", c.mode));
      expected.emplace_back(Level::Warn, w);
    }
    log::Capture cap;
    // Warnings do not make loading fail; the settings are still returned.
    ASSERT_TRUE(settings_from_args(Args{path, std::nullopt}));
    EXPECT_EQ(vantrel_lines(cap), expected);
  }
}

// The advice is a command to paste: a path the shell would take apart is
// quoted, and the command really restricts the file.
TEST(SettingsFromArgs, TheChmodAdviceQuotesThePathWhereTheShellNeedsIt) {
  const std::string client =
      "[client]\npeer_id = \"p\"\nidentity_key = \"i\"\nserver_public_key = \"s\"\n"
      "server_endpoint = \"10.0.0.1:443\"\n";
  struct Case {
    const char* file;
    bool quoted;
  };
  // Only "client.toml" is made of characters the shell leaves alone; the space, quote, dollar,
  // semicolon and star each need quoting.
  const Case cases[] = {
      {"client.toml", false}, {"my vpn.toml", true}, {"it's.toml", true}, {"$HOME;x.toml", true}, {"a*b.toml", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    testing::TempDir dir;
    const std::string path = dir.write(c.file, client);
    // Mode 0644 makes sure the single warning is the exposure one.
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    log::Capture cap;
    ASSERT_TRUE(settings_from_args(Args{path, std::nullopt}));
    const auto warnings = cap.messages(Level::Warn, "vantrel");
    ASSERT_EQ(warnings.size(), 1u);
    const std::string& w = warnings[0];
    const auto start = w.find("`chmod 600 ");
    ASSERT_NE(start, std::string::npos) << w;
    // Takes the text between the opening backtick and the final character, which is the closing
    // backtick.
    const std::string command = w.substr(start + 1, w.size() - start - 2);
    // Unquoted paths must contain no quote character at all.
    EXPECT_EQ(command.find('\'') != std::string::npos, c.quoted) << command;
    // Runs the advice in a real shell. The mode check below then proves the quoting named the
    // intended file.
    vantrel::testing::sh_ok(command);
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << command;
  }
}

// `connect` beside `--config` changes nothing, even when its options would
// be refused; the user is told so once.
TEST(SettingsFromArgs, ConnectBesideAConfigFileIsNotUsedAndAWarningSaysSo) {
  testing::TempDir dir;
  const std::string path = dir.write("client.toml",
                                     "[client]\npeer_id = \"p\"\nidentity_key = \"i\"\nserver_public_key = \"s\"\n"
                                     "server_endpoint = \"10.0.0.1:443\"\n");
  // With mode 0600 the only warning left is the one about `connect`.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  // The leading blank and the 70000-byte peer id would each be refused if `connect` were used.
  const Connect invalid{" 10.9.9.9:1", std::string(70'000, 'p'), "ci", "cs", true};
  log::Capture cap;
  auto got = settings_from_args(Args{path, invalid});
  ASSERT_TRUE(got) << got.error().full();
  // The endpoint comes from the file, not from `connect`.
  EXPECT_EQ(got->config.server_endpoint, net::parse_endpoint("10.0.0.1:443").value());
  EXPECT_EQ(vantrel_lines(cap),
            (std::vector<LogLine>{{Level::Warn,
                                   "The connect command and its options are not used: the settings come "
                                   "from the file " +
                                       path + " (--config)"}}));
}

TEST(ReadTextFile, StrictUtf8) {
  testing::TempDir dir;
  const std::pair<std::string, bool> cases[] = {
      {"plain ascii", true},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", true},
      {"\xc3", false},              // truncated
      {"\xc0\xaf", false},          // overlong '/'
      {"\xe0\x80\xaf", false},      // overlong, three bytes
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xff", false},
      {"a\x80", false},  // lone continuation byte
  };
  for (const auto& [content, ok] : cases) {
    // Every case rewrites the same file "f", and each read must either return the exact bytes or
    // fail.
    auto got = read_text_file(dir.write("f", content));
    EXPECT_EQ(got.has_value(), ok) << content;
    if (ok && got) {
      EXPECT_EQ(*got, content);
    }
  }
}

TEST(ReadTextFile, SizeBound) {
  testing::TempDir dir;
  // Read errors carry no outer context, so each chain has this single message.
  const std::string too_large = "file is larger than 8 bytes, the limit for a configuration file";
  struct Case {
    const char* name;
    std::string path;
    std::size_t limit;
    std::optional<std::string> error;  // none: read whole
  };
  const Case cases[] = {
      {"empty", dir.write("empty", ""), 8, std::nullopt},
      {"at the bound", dir.write("eight", "12345678"), 8, std::nullopt},
      {"one byte over", dir.write("nine", "123456789"), 8, too_large},
      {"far over", dir.write("big", std::string(100'000, 'x')), 8, too_large},
      // A device that never ends and has no size: the default bound holds.
      {"never ends", "/dev/zero", kMaxConfigFileSize,
       "file is larger than 1048576 bytes, the limit for a configuration file"},
  };
  for (const auto& c : cases) {
    auto got = read_text_file(c.path, c.limit);
    if (!c.error) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().chain(), std::vector<std::string>{*c.error}) << c.name;
    }
  }
}

}  // namespace
}  // namespace vantrel::cli
