// A program running beside the test: the client binary, the test server,
// dbus-daemon, the fake bus service, ping. Its output is read line by line
// as it comes, so a test waits for a line instead of sleeping; its exit is
// awaited on a pidfd, not by polling. It starts with the standard streams as
// its only descriptors.
//
// The child gets SIGKILL when the thread that started it exits, so a test
// process that dies (a crash, a sanitizer abort) leaves no child behind;
// start children from the test's main thread. The destructor kills and
// reaps a child still running.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/process.hpp"

namespace vantrel::testing {

using namespace std::chrono_literals;

struct ChildOptions {
  // Variables to set (value) or unset (nullopt) on top of this environment.
  EnvChanges env;
  // Working directory; the test's when empty.
  std::string cwd;
  // Standard error joins the stdout lines instead of err().
  bool merge_stderr = false;
  // The child leads a new process group, so that a signal to its group, as a
  // terminal sends one, does not reach the test.
  bool new_process_group = false;
  // Signals the child starts with ignored, as under nohup (SIGHUP) or in a
  // script's background job (SIGINT, SIGQUIT). Every other stop signal
  // starts at its default action, whatever this process inherited.
  std::vector<int> ignored_signals = {};
  // A mount namespace to run in (a /proc/<pid>/ns/mnt path), as
  // PrivateMounts gives one: its own /etc/hosts or /run, without touching
  // the host's. The child keeps this process's network namespace.
  std::string mount_namespace = {};
  // A descriptor the child gets as its standard output in place of the
  // capture (a pipe nobody reads, say); lines() then holds nothing.
  int stdout_fd = -1;
};

class ChildProcess {
 public:
  // `argv[0]` is a path; throws when the program cannot be started.
  explicit ChildProcess(std::vector<std::string> argv, ChildOptions options = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Sends `sig` unless the child has been reaped.
  void signal(int sig) const;
  // Whether the child has a handler installed for `sig`, waiting up to
  // `timeout` for one: a signal sent before that would take its default
  // action.
  bool wait_for_handler(int sig, std::chrono::milliseconds timeout) const;

  // The `nth` stdout line containing `text`, waiting up to `timeout`;
  // nullopt when it did not come (also when the output ended first).
  std::optional<std::string> wait_for(std::string_view text, std::chrono::milliseconds timeout,
                                      std::size_t nth = 1) const;
  // The stdout lines so far containing `text`.
  std::vector<std::string> lines_with(std::string_view text) const;
  std::vector<std::string> lines() const;
  // Everything written so far, for failure messages.
  std::string out() const;
  std::string err() const;

  // Waits up to `timeout` for the child to exit and its output to end;
  // its exit status (128 + signal number when killed), nullopt when still
  // running.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  // SIGTERM, then SIGKILL when it has not exited after `grace`; the status.
  int stop(std::chrono::milliseconds grace = 10s);

 private:
  void read_output(int out_fd, int err_fd);
  bool exited(std::chrono::milliseconds within) const;
  bool reap(bool block);

  pid_t pid_ = -1;
  int pidfd_ = -1;  // readable once the child has exited
  std::optional<int> status_;
  std::thread reader_;
  mutable std::mutex mu_;  // guards the fields below
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::string err_;
  bool ended_ = false;  // both output streams are closed
};

// Whether process `pid` has a handler installed for `sig` (its bit in
// SigCgt of /proc/<pid>/status); false when it does not exist.
bool catches_signal(pid_t pid, int sig);
// Whether process `pid` ignores `sig` (SigIgn); false when it does not exist.
bool ignores_signal(pid_t pid, int sig);

// The first of /usr/sbin, /usr/bin, /sbin, /bin holding `name`: tests
// change PATH, so system tools are named by path.
std::string system_program(const std::string& name);

}  // namespace vantrel::testing
