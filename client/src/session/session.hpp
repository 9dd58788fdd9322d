// One VPN session from start to stop, and the front end's hold on it.
#pragma once

#include <functional>

#include <boost/asio/awaitable.hpp>

#include "client/src/connection/handshake.hpp"
#include "client/src/connection/session_config.hpp"
#include "client/src/session/endpoints.hpp"
#include "client/src/session/host_side.hpp"
#include "client/src/session/session_status.hpp"
#include "client/src/session/timings.hpp"
#include "common/channel.hpp"
#include "common/runtime.hpp"

namespace vantrel::client {

// What the session is built from. The product uses the defaults; tests swap
// in fakes and shorter timings.
struct SessionParts {
  // Connects to `config.server_endpoint` and runs the handshake.
  std::function<asio::awaitable<Result<HandshakeResult>>(SessionConfig)> connect;
  HostFactories host;
  // Starts a watcher that sends one message per system resume.
  std::function<void(Sender<Unit>)> spawn_resume_watcher;
  SessionTimings timings;

  static SessionParts product();
};

// The front end's hold on a running session.
class SessionHandle {
 public:
  SessionHandle(Sender<Unit> shutdown_tx, JoinHandle<Unit> task)
      : shutdown_tx_(std::move(shutdown_tx)), task_(std::move(task)) {}

  // Asks the session to stop and waits until its task has ended (cleaned up
  // and sent Disconnected, unless it had ended before).
  asio::awaitable<void> shutdown() &&;
  // Waits for the task to end without asking it to stop.
  asio::awaitable<void> join();

  // A select source: ready once the task has ended (join then returns at once).
  bool ready() const { return task_.ready(); }
  template <class Token>
  auto async_wait_ready(Token&& token) {
    return task_.async_wait_ready(std::forward<Token>(token));
  }

 private:
  Sender<Unit> shutdown_tx_;
  JoinHandle<Unit> task_;
};

struct Session {
  SessionConfig config;
  Endpoints endpoints;
  Sender<SessionStatus> status_tx;

  // Spawns the session task and returns at once.
  SessionHandle start(SessionParts parts = SessionParts::product()) &&;
};

// The session task's body: connects, reconnects and cleans up until a
// shutdown request (or the handle's drop) or a rejection by the server.
asio::awaitable<void> run_session(SessionConfig config, Endpoints endpoints, Sender<SessionStatus> status_tx,
                                  Receiver<Unit> shutdown_rx, SessionParts parts);

}  // namespace vantrel::client
