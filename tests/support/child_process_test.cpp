// The line reader and the exit wait that every test running a program
// relies on.
#include "tests/support/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/private_mounts.hpp"
#include "tests/support/temp_dir.hpp"

namespace vantrel::testing {
namespace {

using Lines = std::vector<std::string>;
using std::chrono::steady_clock;

std::string sh() { return system_program("sh"); }

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(ChildProcess, WaitsForTheNthMatchingLineAHandlerAndTheExit) {
  ChildProcess child(
      {sh(), "-c", "trap 'exit 7' INT; echo one; echo two; echo one again; while :; do sleep 0.1; done"});
  EXPECT_EQ(child.wait_for("one", 10s, 2), "one again");
  EXPECT_EQ(child.lines_with("one"), (Lines{"one", "one again"}));
  EXPECT_EQ(child.wait_exit(100ms), std::nullopt) << "still running";
  ASSERT_TRUE(child.wait_for_handler(SIGINT, 10s));
  child.signal(SIGINT);
  EXPECT_EQ(child.wait_exit(10s), 7);
  EXPECT_EQ(child.lines(), (Lines{"one", "two", "one again"}));
}

// Waits end with the output or the program, not at their deadlines.
TEST(ChildProcess, WaitsEndWhenTheProgramEnds) {
  ChildProcess child({sh(), "-c", "echo only"});
  const auto started = steady_clock::now();
  EXPECT_EQ(child.wait_for("never", 10s), std::nullopt);
  EXPECT_FALSE(child.wait_for_handler(SIGUSR1, 10s));
  EXPECT_EQ(child.wait_exit(10s), 0);
  EXPECT_LT(steady_clock::now() - started, 5s);
}

TEST(ChildProcess, ReportsWhatTheProgramWroteAndHowItEnded) {
  struct Case {
    const char* name;
    const char* script;
    bool merge_stderr;
    int status;
    Lines lines;
    std::string err;
  };
  const Case cases[] = {
      {"exit status", "echo out; echo err >&2; exit 3", false, 3, {"out"}, "err\n"},
      {"standard error merged", "echo out; echo err >&2", true, 0, {"out", "err"}, ""},
      {"killed by a signal", "echo before; kill -KILL $$", false, 128 + SIGKILL, {"before"}, ""},
      {"last line without an end", "printf 'a\\nb'", false, 0, {"a", "b"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChildProcess child({sh(), "-c", c.script}, ChildOptions{.env = {}, .cwd = {}, .merge_stderr = c.merge_stderr});
    EXPECT_EQ(child.wait_exit(10s), c.status);
    EXPECT_EQ(child.lines(), c.lines);
    EXPECT_EQ(child.err(), c.err);
  }
}

// A program leaves a stop signal it starts with ignored alone, so the child
// gets each at its default action whatever this process inherited (a
// script's background job ignores SIGINT and SIGQUIT, nohup SIGHUP), unless
// the test asks for it ignored.
TEST(ChildProcess, StartsTheStopSignalsAtTheirDefaultActionUnlessAskedToIgnoreThem) {
  const std::vector<int> stop = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  struct Case {
    const char* name;
    std::vector<int> ignored;
  };
  const Case cases[] = {
      {"none asked for", {}},
      {"as under nohup", {SIGHUP}},
      {"as in a script's background job", {SIGINT, SIGQUIT}},
  };
  std::vector<struct sigaction> saved(stop.size());
  struct sigaction ign{};
  ign.sa_handler = SIG_IGN;
  for (std::size_t i = 0; i < stop.size(); ++i) ::sigaction(stop[i], &ign, &saved[i]);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChildOptions options;
    options.ignored_signals = c.ignored;
    ChildProcess child({system_program("cat"), "/proc/self/status"}, options);
    EXPECT_EQ(child.wait_exit(10s), 0);
    const Lines lines = child.lines_with("SigIgn:");
    ASSERT_EQ(lines.size(), 1u) << child.out();
    const unsigned long long mask = std::stoull(lines[0].substr(7), nullptr, 16);
    for (const int sig : stop) {
      const bool asked = std::find(c.ignored.begin(), c.ignored.end(), sig) != c.ignored.end();
      EXPECT_EQ((mask >> (sig - 1)) & 1, asked ? 1u : 0u) << sigabbrev_np(sig);
    }
  }
  for (std::size_t i = 0; i < stop.size(); ++i) ::sigaction(stop[i], &saved[i], nullptr);
}

// A program in a private mount namespace sees what was mounted there, and
// the host's file stays as it was; its output can go to a descriptor of the
// test's choosing.
TEST(ChildProcess, RunsInAPrivateMountNamespaceWithItsOwnStdout) {
  TempDir dir;
  const std::string hosts = dir.write("hosts", "192.0.2.77 only-in-here.test\n");
  const std::string before = read_all("/etc/hosts");
  PrivateMounts mounts;
  mounts.bind(hosts, "/etc/hosts");
  mounts.tmpfs("/run");

  const std::string out_path = dir.file("out");
  const int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(out_fd, 0);
  ChildOptions options;
  options.mount_namespace = mounts.path();
  options.stdout_fd = out_fd;
  ChildProcess child({sh(), "-c", "cat /etc/hosts; ls -A /run | wc -l"}, options);
  EXPECT_EQ(child.wait_exit(10s), 0) << child.err();
  ::close(out_fd);
  EXPECT_EQ(child.lines(), Lines{});
  EXPECT_EQ(read_all(out_path), "192.0.2.77 only-in-here.test\n0\n");
  EXPECT_EQ(read_all("/etc/hosts"), before);
}

TEST(ChildProcess, StopEndsAProgramThatIgnoresSigtermWithSigkill) {
  ChildProcess child({sh(), "-c", "trap '' TERM; echo ready; while :; do sleep 0.1; done"});
  ASSERT_TRUE(child.wait_for("ready", 10s));
  EXPECT_EQ(child.stop(200ms), 128 + SIGKILL);
}

}  // namespace
}  // namespace vantrel::testing
