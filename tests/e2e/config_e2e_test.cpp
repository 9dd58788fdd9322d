// The configuration file as the built client binary treats it: announced
// fallbacks go into the user's own text and nothing else of it changes, the
// same fallbacks again leave the file alone, a file others may have prepared
// or one the edit would make too large to read is left alone, and start-up
// warns of a misspelt key and of a file that others may read.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/e2e/client_binary.hpp"

namespace vantrel::testing {
namespace {

// The client's WARN lines of target vantrel, without their timestamps and
// prefix.
Lines start_up_warnings(const ChildProcess& client) {
  const std::string prefix = " WARN vantrel: ";
  Lines out;
  for (const std::string& line : client.lines_with(prefix))
    out.push_back(line.substr(line.find(prefix) + prefix.size()));
  return out;
}

struct stat stat_of(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("stat " + path + ": " + std::strerror(errno));
  return st;
}

TEST_F(ClientBinary, CachedFallbacksAreOneNewLineAndTheSameOnesAgainLeaveTheFileAlone) {
  server_ = net_.start_server(ServerSettings({"--fallback", "198.51.100.1", "--fallback", "2001:db8::5"}));
  const std::string head = "# vantrel, set up by hand\n\n[client]\nserver_endpoint = '" + server_->endpoint() +
                           "'   # the office\npeer_id = \"" + kPeerId + "\"\ncolour = \"blue\"\nidentity_key = \"" +
                           net_.identity().seed_hex + "\"\nserver_public_key = \"" + std::string(64, '0') + "\"\n";
  const std::string tail = "\n# not yet\n[stealth]\nenabled = false\n";
  const std::string path = write_config(head + tail);
  const std::string cached = head + "fallbacks = [\"198.51.100.1\", \"2001:db8::5\"]\n" + tail;

  auto& first = run_client({"--config", path}, net_.client_environment());
  // The status loop caches the fallbacks before it logs the connection.
  ASSERT_TRUE(first.wait_for(connected_line(server_->endpoint(), "10.8.0.2"), kTimeout)) << diagnostics();
  EXPECT_EQ(first.lines_with(" INFO vantrel: Cached 2 fallbacks to config file.").size(), 1u) << diagnostics();
  EXPECT_EQ(read_file(path), cached);
  interrupt_and_expect_clean_exit(first);

  const struct stat before = stat_of(path);
  auto& second = run_client({"--config", path}, net_.client_environment("info,vantrel=debug"));
  ASSERT_TRUE(second.wait_for(connected_line(server_->endpoint(), "10.8.0.2"), kTimeout)) << diagnostics();
  EXPECT_EQ(second.lines_with("DEBUG vantrel: Config file already lists the 2 fallbacks; not rewritten.").size(), 1u)
      << diagnostics();
  EXPECT_EQ(second.lines_with("fallbacks to config file"), Lines{}) << diagnostics();
  const struct stat after = stat_of(path);
  EXPECT_EQ(after.st_ino, before.st_ino) << "replaced by another file";
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(read_file(path), cached);
  interrupt_and_expect_clean_exit(second);
}

// The lines of `client` with `text`, each from `text` on: no timestamp.
Lines lines_from(const ChildProcess& client, const std::string& text) {
  Lines out;
  for (const std::string& line : client.lines_with(text)) out.push_back(line.substr(line.find(text)));
  return out;
}

const std::string kCacheRefused = " WARN vantrel: Not caching fallbacks to config file: ";

// Root writes no file in a directory another user may write: that user
// could have swapped in whatever root is to overwrite. The run goes on.
TEST_F(ClientBinary, AConfigurationInADirectoryOthersMayWriteIsNotRewritten) {
  server_ = net_.start_server(ServerSettings({"--fallback", "198.51.100.1"}));
  const std::string text = config_text(server_->endpoint());
  const std::string path = write_config(text);
  const std::string dir = std::filesystem::canonical(dir_.path()).string();
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);

  auto& client = run_client({"--config", path}, net_.client_environment());
  ASSERT_TRUE(client.wait_for(connected_line(server_->endpoint(), "10.8.0.2"), kTimeout)) << diagnostics();
  EXPECT_EQ(lines_from(client, " WARN "), Lines{kCacheRefused + "directory " + dir +
                                                " can be written by users other than its owner and root (mode 0777)"})
      << diagnostics();
  EXPECT_EQ(read_file(path), text);
  interrupt_and_expect_clean_exit(client);
}

// The start-up reads at most 1 MiB of configuration: a file the edit would
// take past that stays as it is, and the next run still starts.
TEST_F(ClientBinary, AnEditPastTheSizeTheStartUpReadsIsNotWrittenAndTheNextRunStarts) {
  constexpr std::size_t kLimit = 1024 * 1024;
  server_ = net_.start_server(ServerSettings({"--fallback", "198.51.100.1", "--fallback", "2001:db8::5"}));
  const std::string head = config_text(server_->endpoint());
  // Exactly at the limit, a long comment last.
  const std::string text = head + "#" + std::string(kLimit - head.size() - 2, 'x') + "\n";
  const std::string path = write_config(text);
  const std::size_t edited = kLimit + std::string("fallbacks = [\"198.51.100.1\", \"2001:db8::5\"]\n").size();
  const Lines refused = {kCacheRefused + "the edited file (" + std::to_string(edited) +
                         " bytes) would be larger than 1048576 bytes, the limit for a configuration file"};

  for (const char* run : {"first run", "next run"}) {
    SCOPED_TRACE(run);
    auto& client = run_client({"--config", path}, net_.client_environment());
    ASSERT_TRUE(client.wait_for(connected_line(server_->endpoint(), "10.8.0.2"), kTimeout)) << diagnostics();
    EXPECT_EQ(lines_from(client, " WARN "), refused) << diagnostics();
    // Not compared by EXPECT_EQ, which would print a megabyte.
    EXPECT_TRUE(read_file(path) == text) << "rewritten: now " << read_file(path).size() << " bytes";
    interrupt_and_expect_clean_exit(client);
  }
}

// Each warning comes once, at start-up; the run goes on.
TEST_F(ClientBinary, StartUpWarnsOfAMisspeltKeyAndOfAFileOthersMayRead) {
  struct Row {
    const char* name;
    std::string extra;  // after the required keys of [client]
    mode_t mode;
    std::vector<std::string> warnings;
  };
  const std::string path = dir_.file("client.toml");
  const Row rows[] = {
      {"mode 0600, known keys", "tls = false\n", 0600, {}},
      {"mode 0644",
       "",
       0644,
       {"Config file " + path +
        " can be read or written by group or others (mode 0644) and holds the identity key — restrict it with "
        "`chmod 600 " +
        path + "`"}},
      {"tsl",
       "tsl = true\n",
       0600,
       {"Unknown key `tsl` in [client] at line 6, column 1 — ignored (did you mean `tls`?)"}},
  };
  server_ = net_.start_server();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(write_config(config_text(server_->endpoint()) + row.extra), path);
    ASSERT_EQ(::chmod(path.c_str(), row.mode), 0);
    auto& client = run_client({"--config", path}, net_.client_environment());
    // Without TLS: a misspelt `tls` is ignored.
    ASSERT_TRUE(client.wait_for(connected_line(server_->endpoint(), "10.8.0.2"), kTimeout)) << diagnostics();
    interrupt_and_expect_clean_exit(client);
    EXPECT_EQ(start_up_warnings(client), row.warnings) << diagnostics();
  }
}

// Mistakes that change nothing of the run, each named once at start-up
// with what becomes of it: fallbacks that are no address, `connect` beside
// `--config`, and a file whose path the shell would take apart (the advice
// quotes it).
TEST_F(ClientBinary, StartUpWarnsOfSilentMistakes) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> warnings;
  };
  server_ = net_.start_server();
  const std::string dropped =
      "\" is not an IP address — ignored (a fallback is an address, without a port: it takes the port of "
      "server_endpoint)";
  const std::string with_fallbacks =
      write_config(config_text(server_->endpoint()) +
                   "fallbacks = [\"198.51.100.1:4443\", \"vpn2.example.com\", \"198.51.100.300\"]\n");
  const std::string plain = dir_.file("plain.toml");
  std::ofstream(plain) << config_text(server_->endpoint());
  ASSERT_EQ(::chmod(plain.c_str(), 0600), 0);
  const std::string odd = dir_.file("it's my vpn.toml");
  std::ofstream(odd) << config_text(server_->endpoint());
  ASSERT_EQ(::chmod(odd.c_str(), 0644), 0);
  const std::string quoted = "'" + dir_.file("it'\\''s my vpn.toml") + "'";
  const Row rows[] = {
      {"fallbacks that are no address",
       {"--config", with_fallbacks},
       {"Fallback \"198.51.100.1:4443" + dropped, "Fallback \"vpn2.example.com" + dropped,
        "Fallback \"198.51.100.300" + dropped}},
      {"connect beside --config, with options it would refuse",
       {"--config", plain, "connect", "--peer-id", std::string(70'000, 'p'), "--identity", "00", "--server-pub", "00",
        "--server", " 10.9.9.9:1"},
       {"The connect command and its options are not used: the settings come from the file " + plain + " (--config)"}},
      {"a path the shell would take apart",
       {"--config", odd},
       {"Config file " + odd +
        " can be read or written by group or others (mode 0644) and holds the identity key — restrict it with "
        "`chmod 600 " +
        quoted + "`"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto& client = run_client(row.args, net_.client_environment());
    ASSERT_TRUE(client.wait_for(connected_line(server_->endpoint(), "10.8.0.2"), kTimeout)) << diagnostics();
    interrupt_and_expect_clean_exit(client);
    EXPECT_EQ(start_up_warnings(client), row.warnings) << diagnostics();
  }
  // The advice works as written.
  sh_ok("chmod 600 " + quoted);
  EXPECT_EQ(stat_of(odd).st_mode & 07777, 0600u);
}

}  // namespace
}  // namespace vantrel::testing
