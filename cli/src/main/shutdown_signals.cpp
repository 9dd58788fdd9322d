#include "cli/src/main/shutdown_signals.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.hpp"

namespace vantrel::cli {
namespace {

constexpr std::array kSignals = {SIGINT, SIGTERM, SIGHUP};

// The handler touches nothing but these, which are lock-free, and calls
// only write, log::drain (async-signal-safe) and _exit.
static_assert(std::atomic<int>::is_always_lock_free);
std::atomic<int> g_write_end{-1};
std::atomic<int> g_exit_status{-1};  // once set (>= 0): the status a signal ends the process with

std::mutex g_install_mu;  // guards the fields below, the pipe's creation and the handlers' installation
int g_read_end = -1;
bool g_installed = false;

extern "C" void on_shutdown_signal(int sig) {
  if (const int status = g_exit_status.load(); status >= 0) {
    (void)log::drain(log::kExitDrainLimit);
    ::_exit(status);
  }
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(sig);
  // A full pipe already holds more signals than anyone will read.
  [[maybe_unused]] const ssize_t n = ::write(g_write_end.load(), &byte, 1);
  errno = saved;
}

// A waiter's own read end of the pipe, registered on `ex`.
Result<asio::posix::stream_descriptor> open_waiter_pipe(const asio::any_io_executor& ex) {
  // A descriptor of the waiter's own: the pipe outlives every waiter.
  const int fd = ::fcntl(g_read_end, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(Error::from_errno(errno).context("duplicate signal pipe"));
  asio::posix::stream_descriptor pipe(ex);
  boost::system::error_code ec;
  pipe.assign(fd, ec);
  if (ec) {
    ::close(fd);
    return std::unexpected(Error::from(ec).context("register signal pipe"));
  }
  return pipe;
}

// Without a waiter the handlers would swallow every signal: they go, and
// each signal they queued meanwhile is raised again, at its default action.
void give_up_handlers() {
  int read_end = -1;
  {
    const std::lock_guard lock(g_install_mu);
    remove_handler(kSignals, on_shutdown_signal);
    g_installed = false;
    read_end = g_read_end;
  }
  // The pipe does not block: what is queued, then the end.
  unsigned char sig = 0;
  while (::read(read_end, &sig, 1) == 1) ::raise(sig);
}

}  // namespace

Result<void> ShutdownSignals::install() {
  const std::lock_guard lock(g_install_mu);
  if (g_installed) return ok();
  // The pipe first: a handler writes to it from its first delivery.
  if (g_read_end < 0) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) < 0) {
      return std::unexpected(Error::from_errno(errno).context("create pipe"));
    }
    g_write_end = fds[1];
    g_read_end = fds[0];
  }
  auto done = install_over_default(kSignals, on_shutdown_signal);
  g_installed = done.has_value();
  return done;
}

Result<ShutdownSignals> ShutdownSignals::open(const asio::any_io_executor& ex) {
  if (auto installed = install(); !installed) return std::unexpected(std::move(installed.error()));
  auto pipe = open_waiter_pipe(ex);
  if (!pipe) {
    give_up_handlers();
    return std::unexpected(std::move(pipe.error()));
  }
  return ShutdownSignals(std::move(*pipe));
}

asio::awaitable<int> ShutdownSignals::next() {
  for (;;) {
    unsigned char sig = 0;
    const ssize_t n = ::read(pipe_.native_handle(), &sig, 1);
    if (n == 1) co_return sig;
    // Nothing waiting (EAGAIN), or a read cut short by a signal: wait.
    co_await pipe_.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
  }
}

bool ShutdownSignals::ready() {
  pollfd p{.fd = pipe_.native_handle(), .events = POLLIN, .revents = 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

void end_on_shutdown_signal(int status) { g_exit_status = status; }

Result<void> install_over_default(std::span<const int> signals, void (*handler)(int)) {
  struct sigaction sa{};
  sa.sa_handler = handler;
  sa.sa_flags = SA_RESTART;
  ::sigfillset(&sa.sa_mask);
  // The actions replaced so far, to put back when a later one fails.
  std::vector<std::pair<int, struct sigaction>> replaced;
  for (const int sig : signals) {
    struct sigaction old{};
    int rc = ::sigaction(sig, nullptr, &old);
    if (rc == 0 && old.sa_handler != SIG_DFL) continue;  // ignored, or caught by someone else
    if (rc == 0) rc = ::sigaction(sig, &sa, nullptr);
    if (rc != 0) {
      const int err = errno;
      for (const auto& [done, action] : replaced) ::sigaction(done, &action, nullptr);
      return std::unexpected(
          Error::from_errno(err).context(fmt::format("install handler of SIG{}", ::sigabbrev_np(sig))));
    }
    replaced.emplace_back(sig, old);
  }
  return ok();
}

void remove_handler(std::span<const int> signals, void (*handler)(int)) {
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  for (const int sig : signals) {
    struct sigaction current{};
    if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == handler) ::sigaction(sig, &dfl, nullptr);
  }
}

std::string_view shutdown_signal_name(int sig) {
  if (sig == SIGINT) return "Ctrl+C";
  if (sig == SIGTERM) return "SIGTERM";
  if (sig == SIGHUP) return "SIGHUP";
  return "signal";
}

}  // namespace vantrel::cli
