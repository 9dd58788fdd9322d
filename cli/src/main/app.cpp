#include "cli/src/main/app.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <future>
#include <memory>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "cli/src/main/args.hpp"
#include "cli/src/main/instance_lock.hpp"
#include "cli/src/main/leftovers.hpp"
#include "cli/src/main/privileges.hpp"
#include "cli/src/main/settings.hpp"
#include "cli/src/main/shutdown_signals.hpp"
#include "cli/src/main/status_loop.hpp"
#include "client/src/connection/handshake.hpp"
#include "common/asio.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "common/select.hpp"

namespace vantrel::cli {
namespace {

constexpr log::Target kLog("vantrel");

// Opens /dev/null on each of descriptors 0, 1 and 2 that the process
// started with closed. Left closed, they would be the numbers the runtime's
// first descriptors take, and every log line and error report would go into
// those, or into whatever socket or TUN device came to hold one later.
// False when /dev/null cannot be opened, with errno set.
bool open_missing_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free descriptor, which is `fd`: those below it are open.
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd < 0) return false;
  }
  return true;
}

// How long the exit waits for the blocking pool once every task is gone.
constexpr std::chrono::milliseconds kBlockingPoolGrace(200);

}  // namespace

asio::awaitable<std::expected<void, Exit>> async_main(int argc, char** argv) {
  if (!log::init_from_env()) {
    std::fputs("Unable to install global subscriber\n", stderr);
    co_return std::unexpected(Exit{101, std::nullopt});
  }
  auto args = parse_args(argc, argv);
  // The seed stays in the process list for no longer than the parse.
  hide_identity(argc, argv);
  if (!args) co_return std::unexpected(Exit{args.error(), std::nullopt});

  // Nothing suspends before the pre-resolution; the file is read here, on the
  // main thread. An endpoint or a peer id no connection can use ends the
  // start-up here.
  auto settings = settings_from_args(*args);
  if (!settings) co_return std::unexpected(Exit{1, std::move(settings.error())});
  // A key the handshake must refuse would be retried forever.
  if (auto usable = client::check_handshake_settings(settings->config); !usable) {
    co_return std::unexpected(Exit{1, std::move(usable.error())});
  }
  // And so would every connection without the right to make the interface;
  // checked before anything else that needs it.
  if (auto allowed = check_net_admin(); !allowed) co_return std::unexpected(Exit{1, std::move(allowed.error())});

  // One client per network namespace; what a killed one left goes first,
  // and only under the lock. The lock lives to the end of this task: the
  // front end returns once the session's clean-up is over, so the next
  // client finds no route of this one in use, and run_main tears the runtime
  // down only after.
  auto instance_lock = take_instance_lock();
  if (!instance_lock) co_return std::unexpected(Exit{1, std::move(instance_lock.error())});
  if (*instance_lock) {
    auto leftovers = remove_leftovers(settings->config_path);
    co_await std::move(leftovers);
  }

  // A stop signal from here on ends the start-up at once: nothing is set up
  // yet, and the pre-resolution may be waiting out a resolver that does not
  // answer (the lookup on the blocking pool is then left to the exit).
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto prepare = spawn(ex, prepare_startup(std::move(*settings)));
  if (auto signals = ShutdownSignals::open(ex)) {
    const std::size_t k = co_await select(prepare, *signals);
    if (k == 1) {
      const int sig = co_await signals->next();
      kLog.info("{} received, shutting down...", shutdown_signal_name(sig));
      prepare.abort();
      co_return std::expected<void, Exit>{};
    }
  }
  auto prepared = co_await prepare.join();
  if (!prepared) co_return std::unexpected(Exit{1, Error("start-up ended unexpectedly")});
  StartupSettings startup = std::move(*prepared);

  auto front_end =
      run_front_end(std::move(startup.config), std::move(startup.endpoints), std::move(startup.config_path));
  co_await std::move(front_end);
  co_return std::expected<void, Exit>{};
}

int run_main(int argc, char** argv) {
  if (!open_missing_standard_streams()) {
    std::fprintf(stderr, "Failed to open /dev/null for a closed standard stream: %s\n", std::strerror(errno));
    return 101;
  }
  // First, so that no stop signal from here on takes its default action: one
  // during start-up is queued and ends it before any session. (After the
  // standard streams: the pipe must not take their numbers.) A failure
  // leaves the signals as they were; the watcher tries again and reports it.
  (void)ShutdownSignals::install();
  std::unique_ptr<Runtime> runtime;
  try {
    runtime = std::make_unique<Runtime>();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 101;
  }

  // The main task runs here, on the process's main thread, so its blocking
  // file calls never hold up a worker.
  asio::io_context main_ctx;
  std::optional<std::expected<void, Exit>> outcome;
  asio::co_spawn(main_ctx, async_main(argc, argv), [&](std::exception_ptr e, std::expected<void, Exit> r) {
    if (e) std::rethrow_exception(e);
    outcome = std::move(r);
    main_ctx.stop();
  });
  main_ctx.run();
  const int status = !outcome || *outcome ? 0 : outcome->error().status;
  // The main task has let go of the instance lock. (A signal since the front
  // end's end ends the process at once and may leave the lock's file, which
  // the next client takes over.)
  // Every task still running is cancelled and destroyed here. A session has
  // ended by then with its host changes undone, unless a second shutdown
  // signal gave up on its clean-up. A signal from now on ends the process at
  // once with status 0, which the front end fixed; a start-up that ended
  // before the front end leaves its signals queued, unread.
  runtime->shutdown();

  // The log's last lines before the report, as they were logged; a reader
  // that takes none is not waited for twice.
  const bool log_flows = log::drain(log::kExitDrainLimit);
  if (outcome && !*outcome && outcome->error().error) {
    std::fprintf(stderr, "Error: %s\n", outcome->error().error->report().c_str());
  }
  // Only the blocking pool is left. Its join would wait for a name lookup in
  // flight (a resolver that does not answer) up to the resolver's timeout,
  // though nobody wants the answer and nothing is left to clean up: the
  // process then ends without it.
  std::promise<void> dropped;
  std::thread dropper([&] {
    runtime.reset();
    dropped.set_value();
  });
  const bool pool_done = dropped.get_future().wait_for(kBlockingPoolGrace) == std::future_status::ready;
  // Lines the destroyed tasks logged. The writer's thread is never joined:
  // one that waits on a reader that never reads does not hold up the exit.
  (void)log::drain(log_flows ? log::kExitDrainLimit : std::chrono::milliseconds(0));
  if (!pool_done) ::_exit(status);
  dropper.join();
  return status;
}

}  // namespace vantrel::cli
