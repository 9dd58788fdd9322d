// The session task: the reconnect loop around one connection at a time.
//
//   pass head → endpoint pass → (success) host side → connection → end → …
//                             → (all failed) Reconnecting, retry wait → …
//                             → (rejected) fatal path
// A shutdown request (or the handle's drop) is honoured at every wait, and
// at the head of a pass when one is queued. The traffic loop of the current
// connection is a child task on this task's strand; it never outlives its
// connection.
#include "client/src/session/session.hpp"

#include <algorithm>
#include <chrono>
#include <variant>

#include <fmt/ranges.h>
#include <boost/asio/this_coro.hpp>

#include "client/src/connection/connection.hpp"
#include "client/src/connection/traffic_loop.hpp"
#include "client/src/resume/resume_watcher.hpp"
#include "client/src/session/endpoints.hpp"
#include "common/log.hpp"
#include "common/net.hpp"
#include "common/select.hpp"

namespace vantrel::client {
namespace {

constexpr log::Target kLog("vantrel_client::session");

using Clock = std::chrono::steady_clock;

long whole_seconds(Clock::duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }
long milliseconds(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// What a handshake brought, for the DEBUG line of a successful attempt.
std::string describe(const ServerConfig& c) {
  std::vector<std::string> fallbacks;
  for (const auto& address : c.fallbacks) fallbacks.push_back(net::address_text(address));
  std::vector<std::string> dns;
  for (const auto& address : c.dns_servers) dns.push_back(net::address_text(address));
  return fmt::format("address {}, MTU {}, routes [{}], DNS [{}], fallbacks [{}]", net::address_text(c.assigned_ip),
                     c.mtu, fmt::join(c.routes, ", "), fmt::join(dns, ", "), fmt::join(fallbacks, ", "));
}

// The messages under the outermost one, joined by ": ".
std::string causes_of(const Error& error) {
  const auto& chain = error.chain();
  return fmt::format("{}", fmt::join(chain.begin() + 1, chain.end(), ": "));
}

// How an endpoint pass ended.
struct Connected {
  HandshakeResult result;
  net::Endpoint entry;
};
struct PassFailed {};
struct ShutdownRequested {};
struct Rejected {
  std::string fatal_text;
};
using PassOutcome = std::variant<Connected, PassFailed, ShutdownRequested, Rejected>;

// Where the loop goes after a connection or a wait.
enum class Next { PassHead, Shutdown };

class SessionTask {
 public:
  SessionTask(SessionConfig config, Endpoints endpoints, Sender<SessionStatus> status_tx, Receiver<Unit> shutdown_rx,
              SessionParts parts)
      : config_(std::move(config)),
        endpoints_(std::move(endpoints)),
        status_tx_(std::move(status_tx)),
        shutdown_rx_(std::move(shutdown_rx)),
        parts_(std::move(parts)) {}

  asio::awaitable<void> run() {
    auto [resume_tx, resume_rx] = channel<Unit>(kResumeQueue);
    resume_rx_ = std::move(resume_rx);
    if (parts_.spawn_resume_watcher) parts_.spawn_resume_watcher(std::move(resume_tx));
    kLog.debug("Endpoints to try: {}", endpoints_text(endpoints_));
    for (;;) {
      if (shutdown_rx_.try_receive()) co_return co_await shutdown_path();
      if (net_) co_await pass_head_step(*net_);
      PassOutcome outcome = co_await endpoint_pass();
      Next next = Next::PassHead;
      if (auto* c = std::get_if<Connected>(&outcome)) {
        next = co_await on_success(std::move(c->result), std::move(c->entry));
      } else if (std::holds_alternative<PassFailed>(outcome)) {
        next = co_await failed_pass();
      } else if (auto* r = std::get_if<Rejected>(&outcome)) {
        std::string fatal_text = std::move(r->fatal_text);
        co_return co_await fatal_path(std::move(fatal_text));
      } else {
        next = Next::Shutdown;
      }
      if (next == Next::Shutdown) co_return co_await shutdown_path();
    }
  }

 private:
  asio::awaitable<void> send(SessionStatus status) {
    // A front end that has gone away loses the event; the session goes on.
    (void)co_await status_tx_.send(std::move(status));
  }

  // Waits for `delay` or a shutdown request, whichever comes first.
  asio::awaitable<Next> wait_or_shutdown(std::chrono::milliseconds delay) {
    kLog.debug("Next pass over the endpoints in {} ms", delay.count());
    Deadline deadline(co_await asio::this_coro::executor, delay);
    std::size_t k = co_await select(deadline, shutdown_rx_);
    co_return k == 0 ? Next::PassHead : Next::Shutdown;
  }

  asio::awaitable<PassOutcome> endpoint_pass() {
    const long timeout_s = whole_seconds(parts_.timings.connect_timeout);
    const Endpoints entries = endpoints_;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const net::Endpoint& entry = entries[i];
      // After a failure, what comes next: said on the DEBUG line of the outcome.
      const char* next = i + 1 < entries.size() ? "the next endpoint at once" : "no endpoint left in this pass";
      SessionConfig attempt_config = config_;
      attempt_config.server_endpoint = entry;
      kLog.debug("Endpoint {} of {}: {}", i + 1, entries.size(), entry);
      kLog.info("Attempting connection to {} (timeout {}s)", entry, timeout_s);
      const auto ex = co_await asio::this_coro::executor;
      const auto started = Clock::now();
      auto attempt = spawn(ex, parts_.connect(std::move(attempt_config)));
      Deadline deadline(ex, parts_.timings.connect_timeout);
      std::size_t k = co_await select(attempt, shutdown_rx_, deadline);
      if (k != 0) {
        // Abandoned: the attempt closes its connection and wipes its secrets.
        attempt.abort();
        co_await attempt.join();
        if (k == 1) co_return ShutdownRequested{};
        kLog.error("Connection to {} timed out after {}s", entry, timeout_s);
        kLog.debug("Attempt at {} timed out after {} ms — {}", entry, milliseconds(Clock::now() - started), next);
        continue;
      }
      auto result = co_await attempt.join();
      const long took_ms = milliseconds(Clock::now() - started);
      if (result && *result) {
        kLog.debug("Attempt at {} connected after {} ms: {}", entry, took_ms, describe((*result)->server_config));
        co_return Connected{std::move(**result), entry};
      }
      Error error = result ? std::move(result->error()) : Error("connection attempt ended unexpectedly");
      kLog.error("Connection to {} failed: {}", entry, error);
      // That line shows the outermost message only; the reason (the TLS
      // verification result, the OS error) is in the causes.
      if (error.chain().size() > 1) kLog.warn("Connection to {} failed because: {}", entry, causes_of(error));
      if (is_rejection(error)) {
        kLog.debug("Attempt at {} rejected after {} ms", entry, took_ms);
        co_return Rejected{fmt::format("permanent rejection from {}: {}", entry, error.message())};
      }
      kLog.debug("Attempt at {} failed after {} ms ({}) — {}", entry, took_ms, error.full(), next);
    }
    co_return PassFailed{};
  }

  asio::awaitable<Next> failed_pass() {
    ++attempt_;
    std::string summary = fmt::format("all endpoints unreachable (attempt {})", attempt_);
    kLog.error("{}. Retrying in {}s...", summary, whole_seconds(parts_.timings.retry_delay));
    SessionStatus event = status::Reconnecting{attempt_, std::move(summary)};
    co_await send(std::move(event));
    co_return co_await wait_or_shutdown(parts_.timings.retry_delay);
  }

  asio::awaitable<Next> on_success(HandshakeResult result, net::Endpoint entry) {
    attempt_ = 0;
    if (!endpoints_pruned_) prune_once();
    const ServerConfig& server_config = result.server_config;
    if (!server_config.fallbacks.empty()) co_await take_fallbacks(server_config.fallbacks);
    if (!net_) {
      net::Endpoint endpoint = entry;
      auto state = co_await first_time_host_setup(parts_.host, server_config, std::move(endpoint));
      if (!state) {
        kLog.error("Failed to create TUN device: {}", state.error());
        // Nothing is set up yet: a shutdown request ends the pause at once.
        co_return co_await wait_or_shutdown(parts_.timings.tun_retry_delay);  // the connection is dropped here
      }
      net_.emplace(std::move(*state));
    } else {
      co_await reconnect_reuse_step(*net_, server_config, entry);
    }
    auto connection = run_connection(std::move(result), std::move(entry));
    co_return co_await std::move(connection);
  }

  // Host names go once a connection has worked: reconnections then need no
  // name lookup, unless no address is known at all.
  void prune_once() {
    endpoints_pruned_ = true;
    const Endpoints before = endpoints_;
    prune_endpoints(endpoints_);
    if (endpoints_ != before) {
      kLog.debug("Endpoints without host names: {}", endpoints_text(endpoints_));
    } else if (std::ranges::none_of(endpoints_, [](const net::Endpoint& e) { return e.address() != nullptr; })) {
      kLog.debug("Endpoints keep their host names, as no address is known: {}", endpoints_text(endpoints_));
    }
  }

  // Reports the first kMaxAnnouncedFallbacks announced addresses for caching
  // and appends them while the list has room for announced entries.
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited at once by on_success
  asio::awaitable<void> take_fallbacks(const std::vector<net::IpAddress>& announced) {
    const std::size_t n = std::min(announced.size(), kMaxAnnouncedFallbacks);
    std::vector<net::IpAddress> kept(announced.begin(), announced.begin() + static_cast<std::ptrdiff_t>(n));
    const AppendedFallbacks added = append_fallbacks(endpoints_, kept, kMaxAnnouncedFallbacks - fallbacks_appended_);
    fallbacks_appended_ += added.appended;
    if (added.appended > 0) kLog.debug("Endpoints with the announced fallbacks: {}", endpoints_text(endpoints_));
    if (const std::size_t ignored = announced.size() - n + added.refused; ignored > 0) {
      kLog.warn("Ignoring {} of {} announced fallbacks — at most {} are used", ignored, announced.size(),
                kMaxAnnouncedFallbacks);
    }
    SessionStatus event = status::FallbacksUpdated{std::move(kept)};
    co_await send(std::move(event));
  }

  asio::awaitable<void> set_connection_queue(std::optional<Sender<IpPacket>> conn_tx) {
    auto slot = co_await net_->outbound_slot->lock();
    *slot = std::move(conn_tx);
  }

  asio::awaitable<Next> run_connection(HandshakeResult result, net::Endpoint entry) {
    auto [conn_tx, conn_rx] = channel<IpPacket>(kConnectionQueue);
    std::optional<Sender<IpPacket>> queue(std::move(conn_tx));
    co_await set_connection_queue(std::move(queue));
    auto [stop_tx, stop_rx] = oneshot();
    SessionStatus connected = status::Connected{entry, result.server_config.assigned_ip};
    co_await send(std::move(connected));
    const auto started = Clock::now();
    const auto ex = co_await asio::this_coro::executor;
    Interval heartbeat(ex, parts_.timings.heartbeat_interval);
    kLog.info("VPN session active — connected to {}", entry);
    auto loop = spawn(
        ex, run_traffic_loop(std::move(result.keys), std::move(result.stream), std::move(result.received),
                             std::move(conn_rx), net_->inbound_tx, std::move(stop_rx), parts_.timings.ping_interval));
    for (;;) {
      std::size_t k = co_await select(loop, shutdown_rx_, ItemsOf<Unit>{resume_rx_}, heartbeat);
      if (k == 0) {
        auto r = co_await loop.join();
        if (r && *r) {
          kLog.info("Traffic loop exited — will reconnect");
        } else {
          kLog.error("Traffic loop error: {} — will reconnect",
                     r ? r->error() : Error("traffic loop ended unexpectedly"));
        }
        break;
      }
      if (k == 1) {
        // The loop is not run again: it is discarded with its connection.
        loop.abort();
        co_await loop.join();
        (void)stop_tx.try_send(Unit{});
        std::optional<Sender<IpPacket>> none;
        co_await set_connection_queue(std::move(none));
        co_return Next::Shutdown;
      }
      if (k == 2) {
        (void)resume_rx_.try_receive();
        kLog.info("System resume detected after {}s — dropping TCP session for immediate reconnect",
                  whole_seconds(Clock::now() - started));
        loop.abort();
        co_await loop.join();
        break;
      }
      heartbeat.consume();
      kLog.info("VPN heartbeat — {}s, connected to {}", whole_seconds(Clock::now() - started), entry);
    }
    co_return co_await connection_end();
  }

  asio::awaitable<Next> connection_end() {
    std::optional<Sender<IpPacket>> none;
    co_await set_connection_queue(std::move(none));
    if (net_) co_await suspend_step(*net_);
    kLog.info("Reconnecting in {} seconds...", whole_seconds(parts_.timings.reconnect_delay));
    co_return co_await wait_or_shutdown(parts_.timings.reconnect_delay);
  }

  asio::awaitable<void> shutdown_path() {
    co_await cleanup_routes_and_dns(net_);
    SessionStatus event = status::Disconnected{};
    co_await send(std::move(event));
  }

  asio::awaitable<void> fatal_path(std::string fatal_text) {
    kLog.error("{}", fatal_text);
    SessionStatus event = status::Fatal{fatal_text};
    co_await send(std::move(event));
    co_await cleanup_routes_and_dns(net_);
  }

  SessionConfig config_;
  Endpoints endpoints_;
  Sender<SessionStatus> status_tx_;
  Receiver<Unit> shutdown_rx_;
  Receiver<Unit> resume_rx_;
  SessionParts parts_;
  std::optional<NetworkState> net_;
  std::uint32_t attempt_ = 0;
  bool endpoints_pruned_ = false;
  std::size_t fallbacks_appended_ = 0;  // entries of endpoints_ that came from announcements
};

}  // namespace

asio::awaitable<void> run_session(SessionConfig config, Endpoints endpoints, Sender<SessionStatus> status_tx,
                                  Receiver<Unit> shutdown_rx, SessionParts parts) {
  SessionTask task(std::move(config), std::move(endpoints), std::move(status_tx), std::move(shutdown_rx),
                   std::move(parts));
  co_await task.run();
}

SessionParts SessionParts::product() {
  SessionParts parts;
  parts.connect = [](SessionConfig config) -> asio::awaitable<Result<HandshakeResult>> {
    co_return co_await connect_to_server(config);
  };
  parts.spawn_resume_watcher = [](Sender<Unit> resume_tx) { client::spawn_resume_watcher(std::move(resume_tx)); };
  return parts;
}

SessionHandle Session::start(SessionParts parts) && {
  auto [shutdown_tx, shutdown_rx] = channel<Unit>(1);
  auto task =
      spawn(Runtime::current().strand(), run_session(std::move(config), std::move(endpoints), std::move(status_tx),
                                                     std::move(shutdown_rx), std::move(parts)));
  return SessionHandle(std::move(shutdown_tx), std::move(task));
}

asio::awaitable<void> SessionHandle::shutdown() && {
  // A session that has already ended has closed the channel: ignored.
  (void)co_await shutdown_tx_.send(Unit{});
  co_await task_.join();
  shutdown_tx_.reset();
}

asio::awaitable<void> SessionHandle::join() { co_await task_.join(); }

}  // namespace vantrel::client
