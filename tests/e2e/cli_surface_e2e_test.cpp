// What the built binary shows around the tunnel: the process list while it
// runs, the lines a mistyped command line gets, and the log where it lands
// (a file, a terminal).
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/client_binary.hpp"

namespace vantrel::testing {
namespace {

// The command line as the process list shows it: the arguments, each ended
// by a NUL.
std::string cmdline_of(pid_t pid) { return read_file("/proc/" + std::to_string(pid) + "/cmdline"); }

std::string nul_joined(const std::vector<std::string>& args) {
  std::string s;
  for (const std::string& a : args) s += a + '\0';
  return s;
}

// The client environment with NO_COLOR as given (the fixture's turns
// colour off).
ChildOptions with_no_color(ChildOptions options, const std::optional<std::string>& value) {
  for (auto& [name, v] : options.env) {
    if (name == "NO_COLOR") v = value;
  }
  return options;
}

// The seed given on the command line, in either form, is in the process
// list for no longer than the start-up: `ps` and /proc/PID/cmdline show
// 'x' in its place while the client is connected with it.
TEST_F(ClientBinary, TheIdentitySeedIsNotInTheProcessListWhileConnected) {
  server_ = net_.start_server(ServerSettings(kFullTunnel));
  const std::string& seed = net_.identity().seed_hex;
  const std::string hidden(seed.size(), 'x');
  struct Case {
    const char* name;
    std::vector<std::string> identity;  // as given
    std::vector<std::string> shown;     // as the process list shows it
  };
  const Case cases[] = {
      {"--identity SEED", {"--identity", seed}, {"--identity", hidden}},
      {"--identity=SEED", {"--identity=" + seed}, {"--identity=" + hidden}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto args = [&](const std::vector<std::string>& identity) {
      std::vector<std::string> v = {"connect", "--server", server_->endpoint(), "--peer-id", kPeerId};
      v.insert(v.end(), identity.begin(), identity.end());
      v.insert(v.end(), {"--server-pub", std::string(64, '0')});
      return v;
    };
    auto& client = run_client(args(c.identity), net_.client_environment());
    ASSERT_TRUE(client.wait_for(connected_line(server_->endpoint(), "10.8.0.2"), kTimeout)) << diagnostics();

    std::vector<std::string> shown = {VANTREL_CLI_PATH};
    for (const std::string& a : args(c.shown)) shown.push_back(a);
    const std::string cmdline = cmdline_of(client.pid());
    EXPECT_EQ(cmdline.find(seed), std::string::npos);
    EXPECT_EQ(cmdline, nul_joined(shown));
    const auto ps = sh(system_program("ps") + " -o args= -p " + std::to_string(client.pid()));
    EXPECT_EQ(ps.out.find(seed), std::string::npos) << ps.out;
    EXPECT_NE(ps.out.find(" --peer-id laptop-7 "), std::string::npos) << ps.out;

    interrupt_and_expect_clean_exit(client);
  }
}

// A mistyped command line gets what other command-line tools print: the
// problem in one line, the usage line, where to read more; not the help,
// not the parser's own names for its errors.
TEST_F(ClientBinary, UsageErrorsAreAFewLinesOnStderrWithStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  };
  const Case cases[] = {
      {{"--bogus"}, "error: unexpected argument '--bogus' found"},
      {{"--config"}, "error: a value is required for '--config <CONFIG>' but none was supplied"},
      {{"connect", "--server", "192.0.2.1:443"},
       "error: the following required options were not provided: --peer-id <PEER_ID>, --identity <IDENTITY>, "
       "--server-pub <SERVER_PUB>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    auto& client = run_client(c.args, net_.client_environment());
    EXPECT_EQ(client.wait_exit(kTimeout), 2) << diagnostics();
    const std::string err = client.err();
    EXPECT_TRUE(err.starts_with(c.first_line + "\n\nUsage: vantrel-cli ")) << err;
    EXPECT_TRUE(err.ends_with("\n\nFor more information, try '--help'.\n")) << err;
    EXPECT_LE(std::count(err.begin(), err.end(), '\n'), 5) << err;
    for (const char* internal : {"ArgumentMismatch", "RequiredError", "ExtrasError", "ERROR:", "Options:"}) {
      EXPECT_EQ(err.find(internal), std::string::npos) << internal << " in\n" << err;
    }
    EXPECT_EQ(client.out(), "");
  }
}

// Colour only on a terminal: a log redirected to a file (or captured by a
// service manager) holds no escape sequences, even without NO_COLOR.
TEST_F(ClientBinary, ALogRedirectedToAFileHoldsNoEscapeSequences) {
  server_ = net_.start_server(ServerSettings(kFullTunnel));
  const std::string config = write_config(config_text(server_->endpoint()));
  const std::string log = dir_.file("client.log");
  ChildProcess client(
      {system_program("sh"), "-c", "exec \"$0\" --config \"$1\" >\"$2\"", VANTREL_CLI_PATH, config, log},
      with_no_color(net_.client_environment(), std::nullopt));
  // The message alone: with colour, escape sequences would sit between the
  // level, the target and the message.
  const std::string connected = "🚀 VPN connected — endpoint: " + server_->endpoint();
  ASSERT_TRUE(eventually([&] { return read_file(log).find(connected) != std::string::npos; }, kTimeout))
      << read_file(log) << client.err();
  interrupt_and_expect_clean_exit(client);
  const std::string written = read_file(log);
  EXPECT_NE(written.find(" INFO vantrel: Ctrl+C received, shutting down...\n"), std::string::npos) << written;
  EXPECT_EQ(written.find('\x1b'), std::string::npos) << written;
}

// On a terminal the levels are coloured, unless NO_COLOR says otherwise.
TEST_F(ClientBinary, OnATerminalTheLogIsColouredUnlessNoColorIsSet) {
  server_ = net_.start_server(ServerSettings(kFullTunnel));
  const std::string config = write_config(config_text(server_->endpoint()));
  struct Case {
    std::optional<std::string> no_color;
    bool coloured;
  };
  for (const Case& c : {Case{std::nullopt, true}, Case{"1", false}}) {
    SCOPED_TRACE(c.no_color.value_or("NO_COLOR unset"));
    // `script` gives the client a terminal of its own; Ctrl+C comes from
    // `timeout` once a few lines are out.
    const std::string command = system_program("timeout") + " --foreground --preserve-status -s INT 5 " +
                                VANTREL_CLI_PATH + " --config " + config;
    ChildProcess script({system_program("script"), "-q", "-e", "-c", command, "/dev/null"},
                        with_no_color(net_.client_environment(), c.no_color));
    EXPECT_EQ(script.wait_exit(kTimeout), 0) << script.out() << script.err();
    const std::string out = script.out();
    EXPECT_NE(out.find("INFO"), std::string::npos) << out;
    EXPECT_EQ(out.find("\x1b[32m INFO\x1b[0m") != std::string::npos, c.coloured) << out;
  }
}

}  // namespace
}  // namespace vantrel::testing
