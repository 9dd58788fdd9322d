#include "cli/src/main/status_loop.hpp"

#include <csignal>
#include <variant>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cli/src/main/fallback_cache.hpp"
#include "cli/src/main/shutdown_signals.hpp"
#include "common/log.hpp"
#include "common/net.hpp"
#include "common/select.hpp"

namespace vantrel::cli {
namespace {

constexpr log::Target kLog("vantrel");

// Logs one event; true when it is the session's last.
bool handle_event(const client::SessionStatus& event, const std::optional<std::string>& config_path) {
  using namespace client::status;
  if (auto* e = std::get_if<Connected>(&event)) {
    kLog.info("🚀 VPN connected — endpoint: {}, IP: {}", e->endpoint, net::address_text(e->assigned_ip));
  } else if (auto* e = std::get_if<Reconnecting>(&event)) {
    kLog.error("Reconnecting (attempt {}): {}", e->attempt, e->summary);
  } else if (auto* e = std::get_if<FallbacksUpdated>(&event)) {
    // Blocking file calls: the main task has the main thread to itself.
    if (config_path) cache_fallbacks(*config_path, e->addresses);
  } else if (std::holds_alternative<Disconnected>(event)) {
    kLog.info("VPN disconnected.");
    return true;
  } else if (auto* e = std::get_if<Fatal>(&event)) {
    kLog.error("Fatal VPN error: {}", e->error_text);
    return true;
  }
  return false;
}

// Waits for the session task to end after its last event (it still cleans
// up after Fatal). A first Ctrl+C meanwhile asks for what is already under
// way; a second gives up the wait, so that a clean-up that hangs cannot keep
// the process from ending.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited at once by run_status_loop
asio::awaitable<void> await_session_end(client::SessionHandle& session, Receiver<int>& signal_rx) {
  for (int interrupts = 0;;) {
    std::size_t k = co_await select(session, ItemsOf<int>{signal_rx});
    if (k == 0) co_return;
    const int sig = signal_rx.try_receive().value_or(SIGINT);
    if (++interrupts == 2) {
      kLog.warn("{} received again — exiting before the clean-up has finished", shutdown_signal_name(sig));
      co_return;
    }
  }
}

}  // namespace

asio::awaitable<void> run_front_end(client::SessionConfig config, client::Endpoints endpoints,
                                    std::optional<std::string> config_path) {
  auto [status_tx, status_rx] = channel<client::SessionStatus>(client::kStatusQueue);
  client::Session session{std::move(config), std::move(endpoints), std::move(status_tx)};
  client::SessionHandle handle = std::move(session).start();
  auto [signal_tx, signal_rx] = channel<int>(1);
  auto watcher = spawn(Runtime::current().strand(), shutdown_signal_task(std::move(signal_tx)));
  auto loop = run_status_loop(std::move(status_rx), std::move(signal_rx), std::move(handle), std::move(config_path));
  co_await std::move(loop);
  // The handlers stay, and the loop has fixed the status a signal ends the
  // process with: none is left unread once the watcher stops.
  watcher.abort();
  co_await watcher.join();
}

asio::awaitable<void> shutdown_signal_task(Sender<int> signal_tx) {
  const auto ex = co_await asio::this_coro::executor;
  auto signals = ShutdownSignals::open(ex);
  if (!signals) {
    // Every signal keeps the action it had; the session runs on and the
    // channel stays open so nothing mistakes this for a request.
    kLog.error("Failed to install shutdown signal handlers: {}", signals.error().full());
    asio::steady_timer forever(ex, asio::steady_timer::time_point::max());
    co_await forever.async_wait(asio::use_awaitable);
  }
  int sig = co_await signals->next();
  kLog.info("{} received, shutting down...", shutdown_signal_name(sig));
  for (;;) {
    (void)co_await signal_tx.send(int{sig});
    sig = co_await signals->next();
  }
}

asio::awaitable<void> run_status_loop(Receiver<client::SessionStatus> status_rx, Receiver<int> signal_rx,
                                      client::SessionHandle session, std::optional<std::string> config_path) {
  for (;;) {
    // A closed status channel (the session task died) drops out: the loop
    // then waits for a shutdown signal alone.
    std::size_t k = co_await select(ItemsOf<client::SessionStatus>{status_rx}, signal_rx);
    if (k == 1) {
      co_await std::move(session).shutdown();
      break;
    }
    auto event = status_rx.try_receive();
    if (event && handle_event(*event, config_path)) {
      co_await await_session_end(session, signal_rx);
      break;
    }
  }
  // The front end always ends with status 0. Fixed before the receiver
  // goes, so that a signal the loop no longer reads ends the process at once
  // instead of waiting unread through the teardown.
  end_on_shutdown_signal(0);
  signal_rx.reset();
  status_rx.reset();
}

}  // namespace vantrel::cli
