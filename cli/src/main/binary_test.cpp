// Runs the built binary the way a user would and checks exit status, stream
// and key texts.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "cli/src/main/settings.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace vantrel::cli {
namespace {

using namespace std::chrono_literals;
using testing::run_process;

// One run of the binary: its arguments after the path, the exit status, and the substrings each
// stream must hold.
struct Case {
  const char* name;
  std::vector<std::string> args;
  int status;
  // Texts expected on stdout / stderr; the other stream must stay empty.
  std::vector<std::string> out;
  std::vector<std::string> err;
};

// An Ed25519 seed: 64 hex digits.
const std::string kSeedHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";

// The three options connect requires, with values the parser accepts, so a line built by
// connect_with fails only for the argument a case adds.
const std::string kRequired[] = {"--peer-id", "p", "--identity", "i", "--server-pub", "s"};

// The extras go after the required options, inside the subcommand. A "--config" or "--version"
// placed there is read by connect, which has neither option, so it is a usage error.
std::vector<std::string> connect_with(std::vector<std::string> extra) {
  std::vector<std::string> v = {"connect"};
  v.insert(v.end(), std::begin(kRequired), std::end(kRequired));
  v.insert(v.end(), extra.begin(), extra.end());
  return v;
}

// Statuses fall into three groups: 0 for help and version, 2 for every usage error found by the
// parser or by the checks before it, and 1 for errors reported after parsing, such as a file that
// cannot be read.
TEST(Binary, CommandLines) {
  // The /dev/zero case ends at the size limit instead of reading forever. The empty "--config="
  // value reaches the reader as an empty path, so its error quotes nothing after the colon.
  const Case cases[] = {
      {"no arguments",
       {},
       1,
       {},
       {"Error: Either --config <PATH> or a 'connect' command must be provided. Use --help for more information.\n"}},
      {"version", {"--version"}, 0, {"vantrel-cli 0.1.0-beta.5"}, {}},
      {"short version", {"-V"}, 0, {"0.1.0-beta.5"}, {}},
      {"help",
       {"--help"},
       0,
       {"Vantrel CLI client - Open source TCP-native VPN client", "-c,--config CONFIG",
        "Path to the client configuration file", "connect", "Connect to a VPN server"},
       {}},
      {"connect help",
       {"connect", "-h"},
       0,
       {"Connect to a VPN server", "--server SERVER", "Server address (host:port)", "127.0.0.1:443",
        "--peer-id PEER_ID", "Peer ID (identity)", "--identity IDENTITY", "Client Identity Key (hex)",
        "--server-pub SERVER_PUB", "Server Public Key (hex)", "--stealth", "Enable stealth mode (fake TLS wrapper)"},
       {}},
      {"help subcommand", {"help"}, 0, {"-c,--config CONFIG", "Connect to a VPN server"}, {}},
      {"help connect", {"help", "connect"}, 0, {"--server-pub SERVER_PUB"}, {}},
      {"unknown option", {"--foo"}, 2, {}, {"--foo"}},
      {"unknown subcommand", {"disconnect"}, 2, {}, {"disconnect"}},
      {"positional argument", {"-c", "a.toml", "extra"}, 2, {}, {"extra"}},
      {"config twice", {"-c", "a", "-c", "b"}, 2, {}, {"--config"}},
      {"config without value", {"-c"}, 2, {}, {"--config"}},
      {"config after connect", connect_with({"--config", "a.toml"}), 2, {}, {"--config"}},
      {"version after connect", connect_with({"--version"}), 2, {}, {"--version"}},
      {"missing peer id", {"connect", "--identity", "i", "--server-pub", "s"}, 2, {}, {"--peer-id"}},
      {"missing identity", {"connect", "--peer-id", "p", "--server-pub", "s"}, 2, {}, {"--identity"}},
      {"missing server key", {"connect", "--peer-id", "p", "--identity", "i"}, 2, {}, {"--server-pub"}},
      {"server twice", connect_with({"--server", "a:1", "--server", "b:2"}), 2, {}, {"--server"}},
      {"value for stealth", connect_with({"--stealth=true"}), 2, {}, {"--stealth"}},
      {"stealth twice", connect_with({"--stealth", "--stealth"}), 2, {}, {"--stealth"}},
      {"connect positional", connect_with({"extra"}), 2, {}, {"extra"}},
      {"value not UTF-8", {"-c", "a\xff.toml"}, 2, {}, {"UTF-8"}},
      // The report escapes what the path brings: no forged line, no title.
      {"config path with controls",
       {"-c", "/nonexistent/a\nError: forged\x1b]0;t\x07.toml"},
       1,
       {},
       {"Error: Failed to read config file: /nonexistent/a\\nError: forged\\x1b]0;t\\x07.toml\n\nCaused by:\n    "}},
      {"config that never ends",
       {"--config", "/dev/zero"},
       1,
       {},
       {"Error: Failed to read config file: /dev/zero\n\nCaused by:\n"
        "    file is larger than 1048576 bytes, the limit for a configuration file\n"}},
      {"empty config value",
       {"--config=", "connect", "--peer-id", "p", "--identity", "i", "--server-pub", "s"},
       1,
       {},
       {"Error: Failed to read config file: \n\nCaused by:\n    No such file or directory\n"}},
  };
  for (const auto& c : cases) {
    // argv[0] is the binary's path, which the parser treats as the program name.
    std::vector<std::string> argv = {VANTREL_CLI_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    testing::ProcessOptions quiet;
    // With logging off, the only text on either stream is a report, the help or the version; the
    // emptiness checks below rely on this.
    quiet.env = {{"VANTREL_LOG", "off"}};
    auto r = run_process(argv, quiet);
    EXPECT_EQ(r.status, c.status) << c.name << "\nstdout: " << r.out << "\nstderr: " << r.err;
    for (auto& t : c.out)
      EXPECT_NE(r.out.find(t), std::string::npos) << c.name << ": stdout lacks " << t << "\n" << r.out;
    for (auto& t : c.err)
      EXPECT_NE(r.err.find(t), std::string::npos) << c.name << ": stderr lacks " << t << "\n" << r.err;
    // Checked for every case: an escape, bell or carriage return on stderr would mean an argument
    // reached it unescaped.
    EXPECT_EQ(r.err.find_first_of("\x1b\x07\r"), std::string::npos) << c.name << ": a control on stderr";
    // An empty list of expected texts means the stream must hold nothing at all, not merely lack
    // some text.
    if (c.out.empty()) {
      EXPECT_EQ(r.out, "") << c.name;
    }
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "") << c.name;
    }
  }
}

// A usage error is what other command-line tools print: the problem in one
// line, the usage line of the command it is in, and where to read more; on
// stderr, with status 2, never the whole help nor the parser's own terms.
TEST(Binary, UsageErrorsShowTheProblemAndTheUsage) {
  // Both usage lines must match kRootUsage and kConnectUsage in args.cpp character for character,
  // since stderr is compared whole.
  const std::string root = "vantrel-cli [OPTIONS] [SUBCOMMAND]";
  const std::string connect =
      "vantrel-cli connect [OPTIONS] --peer-id <PEER_ID> --identity <IDENTITY> --server-pub <SERVER_PUB>";
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string problem;
    // A reference to root or connect, both of which outlive every row.
    const std::string& usage;
  };
  // "-c a" followed by "--config=b" counts as one option given twice. "x" after "--" is an
  // unexpected argument, not a subcommand. Missing options are listed, comma-separated, in the
  // order connect declares them.
  const Row rows[] = {
      {"unknown option", {"--bogus"}, "unexpected argument '--bogus' found", root},
      {"unknown option after a subcommand", connect_with({"--bogus=1"}), "unexpected argument '--bogus=1' found",
       connect},
      {"unknown subcommand", {"-c", "a.toml", "disconnect"}, "unrecognized subcommand 'disconnect'", root},
      {"argument after '--'", {"--", "x"}, "unexpected argument 'x' found", root},
      {"option twice",
       {"-c", "a", "--config=b"},
       "the argument '--config <CONFIG>' cannot be used more than once",
       root},
      {"connect option twice", connect_with({"--server", "a:1", "--server", "b:2"}),
       "the argument '--server <SERVER>' cannot be used more than once", connect},
      {"flag twice", connect_with({"--stealth", "--stealth"}), "the argument '--stealth' cannot be used more than once",
       connect},
      {"config after connect", connect_with({"--config", "a.toml"}), "unexpected argument '--config' found", connect},
      {"version after connect", connect_with({"--version"}), "unexpected argument '--version' found", connect},
      {"connect positional", connect_with({"extra"}), "unexpected argument 'extra' found", connect},
      {"value for stealth", connect_with({"--stealth=true"}),
       "unexpected value 'true' for '--stealth' found; no more were expected", connect},
      {"missing value", {"--config"}, "a value is required for '--config <CONFIG>' but none was supplied", root},
      {"missing value in connect",
       {"connect", "--peer-id", "p", "--identity", "i", "--server-pub"},
       "a value is required for '--server-pub <SERVER_PUB>' but none was supplied",
       connect},
      {"every required option missing",
       {"connect", "--stealth"},
       "the following required options were not provided: --peer-id <PEER_ID>, --identity <IDENTITY>, --server-pub "
       "<SERVER_PUB>",
       connect},
      {"two required options missing",
       {"connect", "--identity", "i"},
       "the following required options were not provided: --peer-id <PEER_ID>, --server-pub <SERVER_PUB>",
       connect},
      {"value not UTF-8", {"-c", "a\xff.toml"}, "invalid UTF-8 was detected in one or more arguments", root},
      {"connect value not UTF-8", connect_with({"--server", "\xc3("}),
       "invalid UTF-8 was detected in one or more arguments", connect},
      {"controls in an unknown option", {"--a\x1b]0;t\x07"}, "unexpected argument '--a\\x1b]0;t\\x07' found", root},
  };
  testing::ProcessOptions quiet;
  quiet.env = {{"VANTREL_LOG", "off"}};
  for (const Row& row : rows) {
    std::vector<std::string> argv = {VANTREL_CLI_PATH};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    auto r = run_process(argv, quiet);
    EXPECT_EQ(r.status, 2) << row.name;
    // All of stderr is compared: the problem, the usage line and the pointer to --help, separated
    // by blank lines, so no parser text may come before or after them.
    EXPECT_EQ(r.err, "error: " + row.problem + "\n\nUsage: " + row.usage + "\n\nFor more information, try '--help'.\n")
        << row.name;
    EXPECT_EQ(r.out, "") << row.name;
  }
}

TEST(Binary, ConfigFile) {
  // The client that runs on takes the lock of its network namespace and
  // sweeps its routes: a namespace of this test's own, not the host's.
  testing::enter_fresh_netns();
  testing::TempDir dir;
  // A path in the fresh directory that was never written, used to get the read error.
  const std::string missing = dir.path().string() + "/missing.toml";
  // A valid file without a client table, so the read succeeds and the parse fails.
  const std::string no_client = dir.write("no-client.toml", "[stealth]\nenabled = true\n");
  // Port 1 on loopback refuses: the session keeps retrying until Ctrl+C.
  const std::string valid = dir.write("valid.toml", "[client]\npeer_id = \"p\"\nidentity_key = \"" + kSeedHex +
                                                        "\"\nserver_public_key = \"s\"\n"
                                                        "server_endpoint = \"localhost:1\"\n");
  // Unlike in the other tests, VANTREL_LOG is not set to off, because the long run below is
  // checked through its log lines.
  testing::ProcessOptions options;
  // No bus to watch for resumes: the watcher ends with a warning.
  options.env = {{"VANTREL_LOG", std::nullopt},
                 {"NO_COLOR", "1"},
                 {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/vantrel-test-bus"}};

  auto r = run_process({VANTREL_CLI_PATH, "--config", missing}, options);
  EXPECT_EQ(r.status, 1);
  // The reader's failure carries the system's error text under "Caused by", indented by four
  // spaces.
  EXPECT_EQ(r.err, "Error: Failed to read config file: " + missing + "\n\nCaused by:\n    No such file or directory\n");

  r = run_process({VANTREL_CLI_PATH, "-c", no_client}, options);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: Failed to parse config file: " + no_client + "\n\nCaused by:\n    missing field `client`\n");

  // A file of one long line just under the bound: the report quotes an excerpt.
  const std::string one_line = dir.write("one-line.toml", "a = " + std::string(kMaxConfigFileSize - 5, 'y') + "\n");
  // The file is 4 + (kMaxConfigFileSize − 5) + 1 bytes, exactly the limit. It is read rather than
  // refused, so the error comes from the parse and quotes the line.
  r = run_process({VANTREL_CLI_PATH, "-c", one_line}, options);
  EXPECT_EQ(r.status, 1);
  // The excerpt holds the line's first 120 characters ("a = " and 116 'y') and marks the cut with
  // "...".
  EXPECT_NE(r.err.find("\n    1 | a = " + std::string(116, 'y') + "...\n"), std::string::npos) << r.err.substr(0, 1000);
  EXPECT_LT(r.err.size(), 1000u) << "the report quotes an excerpt, not the line";

  // The file wins over `connect`; its host name is pre-resolved once; Ctrl+C
  // during the attempts ends the run with status 0.
  testing::ChildProcess client({VANTREL_CLI_PATH, "-c", valid, "connect", "--peer-id", "x", "--identity", "y",
                                "--server-pub", "z", "--server", "10.1.1.1:1"},
                               testing::ChildOptions{.env = options.env, .cwd = {}, .merge_stderr = false});
  // The signal goes only after this text is on stdout, so the run has left start-up. The
  // connection to port 1 keeps failing, so the session is still retrying when the signal arrives.
  ASSERT_TRUE(client.wait_for(":1 (timeout 10s)", 20s)) << client.out() << client.err();
  // Until a SIGINT handler is installed, the signal would kill the process through its default
  // action and yield no status 0; this wait removes that race.
  ASSERT_TRUE(client.wait_for_handler(SIGINT, 20s));
  client.signal(SIGINT);
  // A shutdown by Ctrl+C during the attempts is a normal end, with status 0.
  EXPECT_EQ(client.wait_exit(20s), 0) << client.err();
  // Nothing appears on stderr: the log lines checked below all arrive on stdout, and no error is
  // reported.
  EXPECT_EQ(client.err(), "");
  const std::string out = client.out();
  // localhost may come first as 127.0.0.1 or as ::1, depending on the host.
  EXPECT_NE(out.find(" INFO vantrel: Pre-resolved localhost → "), std::string::npos) << out;
  EXPECT_NE(out.find(" (reconnects will use IP)\n"), std::string::npos) << out;
  // The endpoint given to connect never appears, because the file's localhost:1 is the one used.
  EXPECT_EQ(out.find("10.1.1.1"), std::string::npos) << "connect's options have no effect";
  EXPECT_NE(out.find(" WARN vantrel: The connect command and its options are not used: the settings come from the "
                     "file " +
                     valid + " (--config)\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(" INFO vantrel: Ctrl+C received, shutting down...\n"), std::string::npos) << out;
}

// Settings that no handshake can accept end the start-up: status 1, the
// error naming what is wrong, no log line (no pre-resolution, no
// connection).
TEST(Binary, UnusableHandshakeSettings) {
  testing::TempDir dir;
  // The file's identity_key is a single hex digit, so it fails the same way as the 63-digit key on
  // the command line.
  const std::string short_key = dir.write("short-key.toml",
                                          "[client]\npeer_id = \"p\"\nidentity_key = \"i\"\nserver_public_key = "
                                          "\"s\"\nserver_endpoint = \"localhost:1\"\n");
  ASSERT_EQ(::chmod(short_key.c_str(), 0600), 0);  // no warning of an exposed file either
  // Report texts shared by several rows: an odd count of hex digits fails the decoding and carries
  // a cause, while a key that decodes to the wrong length fails with no cause.
  const std::string odd = "Error: Invalid Identity Key Hex\n\nCaused by:\n    Odd number of digits\n";
  const std::string not_32 = "Error: Identity Key must be 32 bytes\n";
  // Each line names localhost:1, so only the peer id and the identity vary between rows.
  auto connect = [](std::string peer_id, std::string identity) {
    return std::vector<std::string>{"connect",    "--server",          "localhost:1",  "--peer-id", std::move(peer_id),
                                    "--identity", std::move(identity), "--server-pub", "s"};
  };
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  };
  // 62 digits decode to 31 bytes, and "--identity=" decodes to none, so both fail the 32-byte
  // check. A peer id of 65,398 bytes is one more than the handshake carries.
  const Row rows[] = {
      {"key of 63 digits", connect("p", kSeedHex.substr(0, 63)), odd},
      {"key with a non-digit", connect("p", "9d61b1g" + kSeedHex.substr(7)),
       "Error: Invalid Identity Key Hex\n\nCaused by:\n    Invalid character 'g' at position 6\n"},
      {"key of 62 digits", connect("p", kSeedHex.substr(0, 62)), not_32},
      {"empty key", {"connect", "--peer-id", "p", "--identity=", "--server-pub", "s"}, not_32},
      {"peer id of 65,398 bytes", connect(std::string(65'398, 'p'), kSeedHex),
       "Error: peer_id of 65398 bytes is too long: the handshake carries at most 65397\n"},
      {"key in the file", {"-c", short_key}, odd},
  };
  testing::ProcessOptions options;
  // Debug logging lets even the least important line show, so the empty stdout checked below means
  // no line was written before the refusal.
  options.env = {{"VANTREL_LOG", "debug"}, {"NO_COLOR", "1"}};
  for (const Row& row : rows) {
    // A client that retries instead would be stopped by the timeout (status 124).
    std::vector<std::string> argv = {"timeout", "20", VANTREL_CLI_PATH};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    auto r = run_process(argv, options);
    EXPECT_EQ(r.status, 1) << row.name;
    EXPECT_EQ(r.err, row.err) << row.name;
    EXPECT_EQ(r.out, "") << row.name;
  }
}

}  // namespace
}  // namespace vantrel::cli
