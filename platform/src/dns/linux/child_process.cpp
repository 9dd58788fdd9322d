// The wait uses a pidfd: it becomes readable when the child exits, so the
// reactor watches it like any socket and the child is then reaped with
// waitid at once. A SIGCHLD handler (asio::signal_set) would instead be
// process-wide: it changes the disposition for everyone and races other
// code that reaps its own children by pid.
//
// The child leads a process group of its own: a terminal's Ctrl+C goes to
// the client's group and must not end a step of the clean-up, and on the
// deadline the whole group is killed, so whatever the child started goes
// with it. The child is reaped only once it is known to have exited, so
// until then its pid, which is also the group's id, cannot be reused and the
// kill hits no stranger. An abandoned wait leaves its child to be reaped at
// exit.
#include "platform/src/dns/linux/child_process.hpp"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/runtime.hpp"
#include "common/select.hpp"

extern char** environ;

namespace vantrel::platform {
namespace {

// Reaps `pid`; immediate once it has exited.
Result<ChildExit> reap(pid_t pid) {
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0) {
    if (errno != EINTR) return std::unexpected(Error::from_errno(errno));
  }
  return ChildExit{.code = info.si_code, .status = info.si_status};
}

// The child's exit as a select source: its pidfd turns readable.
struct PidfdExited {
  asio::posix::stream_descriptor& fd;
  bool ready() const {
    pollfd p{fd.native_handle(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }
  template <class Token>
  auto async_wait_ready(Token&& token) {
    return fd.async_wait(asio::posix::descriptor_base::wait_read, std::forward<Token>(token));
  }
};

// Waits for `exited` (a select source) up to `limit`, else kills the
// child's group and waits as long again; then reaps the child.
template <class Exited>
asio::awaitable<Result<ChildExit>> reap_in_time(pid_t pid, Exited exited, std::chrono::milliseconds limit) {
  const auto ex = co_await asio::this_coro::executor;
  Deadline in_time(ex, limit);
  if (co_await select(exited, in_time) == 0 || exited.ready()) co_return reap(pid);
  ::kill(-pid, SIGKILL);
  Deadline grace(ex, limit);
  if (co_await select(exited, grace) == 1 && !exited.ready()) co_return fail("did not end after SIGKILL");
  auto killed = reap(pid);
  if (killed) killed->timed_out = true;
  co_return killed;
}

}  // namespace

bool ChildExit::success() const { return code == CLD_EXITED && status == 0; }

asio::awaitable<Result<ChildExit>> run_child(std::vector<std::string> argv, std::chrono::milliseconds limit) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  // The child starts with the default signal dispositions and an empty mask:
  // an ignored SIGPIPE (the log's) would otherwise be inherited across exec.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, none;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], nullptr, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) co_return std::unexpected(Error::from_errno(rc));
  const auto ex = co_await asio::this_coro::executor;
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    asio::posix::stream_descriptor fd(ex, pidfd);
    co_return co_await reap_in_time(pid, PidfdExited{fd}, limit);
  }
  // A kernel without pidfds: a blocking-pool thread waits for the exit,
  // without reaping, and closes the channel.
  auto [exited_tx, exited_rx] = channel<Unit>(1);
  asio::post(Runtime::current().blocking(), [pid, tx = std::move(exited_tx)]() mutable {
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    tx.reset();
  });
  co_return co_await reap_in_time(pid, std::move(exited_rx), limit);
}

}  // namespace vantrel::platform
