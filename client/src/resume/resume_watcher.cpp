/*
 * Watches the system bus for login1's PrepareForSleep signal and sends one Unit on resume_tx each
 * time the system resumes. The task opens the connection, makes the proxy and subscribes, in that
 * order, and returns the first failure. The wrapper task only logs that failure as a warning.
 */
#include "client/src/resume/resume_watcher.hpp"

#include "client/src/resume/login1.hpp"
#include "common/asio.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "platform/src/dbus/connection.hpp"

namespace vantrel::client {

namespace dbus = platform::dbus;

namespace {
constexpr log::Target kLog("vantrel_client::resume");
}  // namespace

// Detached, so nothing awaits the result, and resume_watcher_task is where any failure gets
// logged.
void spawn_resume_watcher(Sender<Unit> resume_tx) { spawn_detached(resume_watcher_task(std::move(resume_tx))); }

asio::awaitable<void> resume_watcher_task(Sender<Unit> resume_tx) {
  auto watched = co_await watch_system_resume(std::move(resume_tx));
  if (!watched) kLog.warn("Resume watcher exited: {}", watched.error().full());
}

asio::awaitable<Result<void>> watch_system_resume(Sender<Unit> resume_tx) {
  auto connection = co_await dbus::Connection::open_system();
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  auto proxy = new_login1_proxy(*connection);
  if (!proxy) co_return std::unexpected(std::move(proxy.error()));
  auto signals = co_await proxy->receive_prepare_for_sleep();
  if (!signals) co_return std::unexpected(std::move(signals.error()));
  kLog.debug("Watching for system resume events via login1 PrepareForSleep...");

  // Ends quietly: the stream ends with the bus connection (closed or lost),
  // and a failed send means the session has gone.
  while (auto signal = co_await signals->receive()) {
    const auto before_sleep = prepare_for_sleep_argument(*signal);
    // Malformed signals and before=true (going to sleep) are skipped, so only false, meaning
    // resumed, is forwarded.
    if (!before_sleep || *before_sleep) continue;
    kLog.debug("System resume detected (PrepareForSleep before=false)");
    if (!co_await resume_tx.send(Unit{})) co_return ok();
  }
  co_return ok();
}

}  // namespace vantrel::client
