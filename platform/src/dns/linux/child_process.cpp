// The wait uses a pidfd: it becomes readable when the child exits, so the
// reactor watches it like any socket and the child is then reaped with
// waitid at once. A SIGCHLD handler (asio::signal_set) would instead be
// process-wide: it changes the disposition for everyone and races other
// code that reaps its own children by pid. An abandoned wait leaves its
// child to be reaped at exit.
#include "platform/src/dns/linux/child_process.hpp"

#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "common/runtime.hpp"

extern char** environ;

namespace vantrel::platform {
namespace {

// Reaps `pid`; immediate once it has exited.
Result<ChildExit> reap(pid_t pid) {
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0) {
    if (errno != EINTR) return std::unexpected(Error::from_errno(errno));
  }
  return ChildExit{info.si_code, info.si_status};
}

}  // namespace

bool ChildExit::success() const { return code == CLD_EXITED && status == 0; }

asio::awaitable<Result<ChildExit>> run_child(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  if (int rc = posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ); rc != 0) {
    co_return std::unexpected(Error::from_errno(rc));
  }
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    // A kernel without pidfds: wait on the blocking pool instead.
    co_return co_await spawn_blocking([pid] { return reap(pid); });
  }
  asio::posix::stream_descriptor exited(co_await asio::this_coro::executor, pidfd);
  auto [ec] = co_await exited.async_wait(asio::posix::descriptor_base::wait_read, asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec) co_return std::unexpected(Error::from(ec));
  co_return reap(pid);
}

}  // namespace vantrel::platform
