/*
 * Runs a program as a child process and collects its stdout as lines and its stderr as one string
 * on a reader thread, so tests can wait for a text, an exit or a signal handler. The constructor
 * prepares argv and the environment, forks, and sends the child through exec_child. The parent
 * then starts the reader thread and opens a pidfd, which exited polls. lines_, err_ and ended_ are
 * guarded by mu_, and changed_ wakes waiters when they change. status_ is set only in reap, which
 * wait_exit, stop and the destructor all reach.
 */
#include "tests/support/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "tests/support/wait.hpp"

namespace vantrel::testing {
namespace {

// Between fork and exec: only async-signal-safe calls.
[[noreturn]] void exec_child(const char* const* argv, const char* const* envp, const char* cwd, pid_t parent,
                             bool new_group, int out_fd, int err_fd, const std::vector<int>& ignored, int mnt_fd) {
  // PDEATHSIG kills the child if this process dies. The getppid check covers a parent that died
  // between fork and prctl, after which that signal would never come. Every set-up failure exits
  // with 127.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
  if (new_group && ::setpgid(0, 0) != 0) ::_exit(127);
  // Joined before chdir, so cwd is resolved in the chosen mount namespace.
  if (mnt_fd >= 0 && ::setns(mnt_fd, CLONE_NEWNS) != 0) ::_exit(127);
  // Blocked or ignored signals would survive exec, and a program leaves a
  // signal it starts with ignored alone: the child must see the stop
  // signals as a shell would deliver them, even when this process runs in
  // a script's background (SIGINT, SIGQUIT ignored) or under nohup.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1}) ::sigaction(sig, &dfl, nullptr);
  struct sigaction ign{};
  ign.sa_handler = SIG_IGN;
  // Applied after the defaults, so a signal listed in ignored ends up ignored even if it is one of
  // the six reset just above.
  for (int sig : ignored) ::sigaction(sig, &ign, nullptr);
  // An empty cwd keeps the parent's working directory.
  if (*cwd && ::chdir(cwd) != 0) ::_exit(127);
  const int null_fd = ::open("/dev/null", O_RDONLY);
  // stdin comes from /dev/null, so the child never reads the test's input. out_fd and err_fd are
  // the same descriptor when stderr is merged.
  if (null_fd < 0 || ::dup2(null_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) ::_exit(127);
  // The standard streams only: whatever else the child holds, it opened.
  if (::close_range(3, ~0U, 0) != 0) ::_exit(127);
  ::execve(argv[0], const_cast<char* const*>(argv), const_cast<char* const*>(envp));
  ::_exit(127);
}

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv, ChildOptions options) {
  // Everything the child needs is built before the fork.
  std::vector<std::string> env = environment_with(options.env);
  std::vector<const char*> cargs, cenv;
  for (const auto& a : argv) cargs.push_back(a.c_str());
  cargs.push_back(nullptr);
  for (const auto& e : env) cenv.push_back(e.c_str());
  cenv.push_back(nullptr);
  // Checked before forking, so a bad path throws here instead of showing up only as exit status
  // 127 from the child.
  if (::access(argv.at(0).c_str(), X_OK) != 0) throw std::runtime_error("cannot run " + argv[0]);

  int mnt_fd = -1;
  int out[2] = {-1, -1}, err[2];
  if (!options.mount_namespace.empty()) {
    mnt_fd = ::open(options.mount_namespace.c_str(), O_RDONLY | O_CLOEXEC);
    if (mnt_fd < 0) throw std::runtime_error("open " + options.mount_namespace + ": " + std::strerror(errno));
  }
  // O_CLOEXEC keeps these ends out of programs that other threads exec. dup2 in the child makes
  // copies without that flag.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    for (int fd : {mnt_fd, out[0], out[1]}) {
      if (fd >= 0) ::close(fd);
    }
    throw std::runtime_error("pipe2");
  }
  // With a caller's stdout_fd, the child never gets out[1]. Once the parent closes out[1], the
  // reader sees end-of-file on out[0] at once.
  const int child_out = options.stdout_fd >= 0 ? options.stdout_fd : out[1];
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    exec_child(cargs.data(), cenv.data(), options.cwd.c_str(), parent, options.new_process_group, child_out,
               options.merge_stderr ? child_out : err[1], options.ignored_signals, mnt_fd);
  }
  // The parent closes its copies of the write ends before checking fork's result, so they are
  // closed on failure too. This also lets the reader see end-of-file once the child's side is
  // closed.
  if (mnt_fd >= 0) ::close(mnt_fd);
  ::close(out[1]);
  ::close(err[1]);
  if (pid_ < 0) {
    ::close(out[0]);
    ::close(err[0]);
    throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  }
  // The reader thread takes the read ends and closes each one itself when it reaches end-of-file.
  reader_ = std::thread([this, o = out[0], e = err[0]] { read_output(o, e); });
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  // On failure, the child is killed and reaped and the reader joined before throwing, so no thread
  // or process is left behind.
  if (pidfd_ < 0) {
    const int error = errno;
    ::kill(pid_, SIGKILL);
    reap(true);
    reader_.join();
    throw std::runtime_error(std::string("pidfd_open: ") + std::strerror(error));
  }
}

ChildProcess::~ChildProcess() {
  // Only a child with no recorded status is killed. reap(true) blocks until it is gone.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    reap(true);
  }
  if (reader_.joinable()) reader_.join();
  if (pidfd_ >= 0) ::close(pidfd_);
}

void ChildProcess::signal(int sig) const {
  // Once the child is reaped its pid may be reused, so no signal is sent after status_ is set.
  if (!status_) ::kill(pid_, sig);
}

bool ChildProcess::wait_for_handler(int sig, std::chrono::milliseconds timeout) const {
  // The kernel announces no handler: ask /proc until one shows or the child is gone.
  return eventually([&] { return catches_signal(pid_, sig) || exited(0ms); }, timeout) && catches_signal(pid_, sig);
}

bool ChildProcess::exited(std::chrono::milliseconds within) const {
  if (status_) return true;
  const auto until = std::chrono::steady_clock::now() + within;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{pidfd_, POLLIN, 0};
    // The pidfd turns readable when the process ends. The remaining time is recomputed on each
    // EINTR retry, and a negative value is clamped to 0. Only r > 0 counts as exited, and the
    // process is not reaped here.
    const int r = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (r >= 0 || errno != EINTR) return r > 0;
  }
}

void ChildProcess::read_output(int out_fd, int err_fd) {
  // Holds stdout text after the last newline, so a line split across reads is joined: reads
  // "ab\ncd" then "e\n" give "ab" and "cde".
  std::string partial;
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // POLLHUP and POLLERR also lead to a read, which returns 0 or fails. That descriptor is then
      // closed and set to -1 so that poll skips it.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      std::array<char, 4096> buf;
      const ssize_t n = ::read(fds[i].fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
        continue;
      }
      std::lock_guard lock(mu_);
      // stderr is kept as raw text and does not wake waiters. Only stdout is split into lines and
      // notifies.
      if (i == 1) {
        err_.append(buf.data(), static_cast<std::size_t>(n));
        continue;
      }
      partial.append(buf.data(), static_cast<std::size_t>(n));
      for (std::size_t eol; (eol = partial.find('\n')) != std::string::npos;) {
        lines_.push_back(partial.substr(0, eol));
        partial.erase(0, eol + 1);
      }
      changed_.notify_all();
    }
  }
  std::lock_guard lock(mu_);
  // Text with no final newline becomes the last line. ended_ lets wait_for and wait_exit stop
  // waiting.
  if (!partial.empty()) lines_.push_back(partial);
  ended_ = true;
  changed_.notify_all();
}

std::optional<std::string> ChildProcess::wait_for(std::string_view text, std::chrono::milliseconds timeout,
                                                  std::size_t nth) const {
  std::unique_lock lock(mu_);
  std::optional<std::string> found;
  // Each wake recounts matches from the first line, so nth 2 needs a second matching line. If the
  // output ends or the timeout passes before that, found stays empty.
  changed_.wait_for(lock, timeout, [&] {
    std::size_t seen = 0;
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos && ++seen == nth) {
        found = l;
        return true;
      }
    }
    return ended_;
  });
  return found;
}

std::vector<std::string> ChildProcess::lines_with(std::string_view text) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& l : lines_) {
    if (l.find(text) != std::string::npos) out.push_back(l);
  }
  return out;
}

std::vector<std::string> ChildProcess::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::string ChildProcess::out() const {
  std::lock_guard lock(mu_);
  std::string all;
  // Every line gets a newline, including a final line that had none.
  for (const auto& l : lines_) all += l + "\n";
  return all;
}

std::string ChildProcess::err() const {
  std::lock_guard lock(mu_);
  return err_;
}

bool ChildProcess::reap(bool block) {
  if (status_) return true;
  int ws = 0;
  pid_t r;
  while ((r = ::waitpid(pid_, &ws, block ? 0 : WNOHANG)) < 0 && errno == EINTR) {
  }
  if (r != pid_) return false;
  // A signal death maps to 128 plus the signal number, as shells report it: SIGKILL (9) gives 137.
  status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  return true;
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  // exited already saw the end, so a non-blocking reap is enough. Then up to one second past the
  // deadline is allowed for the reader to drain output held by other processes.
  if (!exited(timeout) || !reap(false)) return std::nullopt;
  // The output may outlive the child in a grandchild's hands only briefly.
  std::unique_lock lock(mu_);
  changed_.wait_until(lock, until + 1s, [&] { return ended_; });
  return status_;
}

int ChildProcess::stop(std::chrono::milliseconds grace) {
  signal(SIGTERM);
  if (auto status = wait_exit(grace)) return *status;
  ::kill(pid_, SIGKILL);
  reap(true);
  return *status_;
}

namespace {

// Bit `sig` - 1 of the mask on the line of /proc/<pid>/status that starts
// with `field` ("SigCgt:\t0000000180004002"); false when there is none.
bool signal_bit(pid_t pid, std::string_view field, int sig) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // The mask is hexadecimal, and stoull skips the tab. For "SigCgt:\t0000000000004002", 0x4002
    // has bits 1 and 14 set, so signals 2 and 15 are caught.
    if (line.starts_with(field)) return (std::stoull(line.substr(field.size()), nullptr, 16) >> (sig - 1)) & 1;
  }
  return false;
}

}  // namespace

bool catches_signal(pid_t pid, int sig) { return signal_bit(pid, "SigCgt:", sig); }

bool ignores_signal(pid_t pid, int sig) { return signal_bit(pid, "SigIgn:", sig); }

std::string system_program(const std::string& name) {
  // The first executable match in this order wins. The path is absolute, so it does not depend on
  // PATH.
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    std::string path = std::string(dir) + "/" + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  throw std::runtime_error(name + " not found");
}

}  // namespace vantrel::testing
