// The front end once the session runs: its status events in the log, the
// fallbacks it learns cached in the configuration file, Ctrl+C (and the
// other shutdown signals) turned into an orderly shutdown.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "client/src/session/session.hpp"
#include "common/asio.hpp"
#include "common/channel.hpp"

namespace vantrel::cli {

// Starts the session and the signal watcher and runs the status loop until
// the session has ended; then stops the watcher. The signal handlers stay
// (shutdown_signals.hpp).
asio::awaitable<void> run_front_end(client::SessionConfig config, client::Endpoints endpoints,
                                    std::optional<std::string> config_path);

// The signal watcher: waits for the first shutdown signal (SIGINT, SIGTERM or
// SIGHUP, each taken as Ctrl+C), logs it by name and sends its number, then
// sends each later signal too; the status loop decides what a later one
// means.
asio::awaitable<void> shutdown_signal_task(Sender<int> signal_tx);

// Logs the session's events until it reports its end, or until a shutdown
// signal, which shuts the session down. Either way it returns once the
// session task has ended, so no host change is left half undone; the one
// exception is a second signal while it waits for the session's clean-up
// after Fatal or Disconnected, which ends that wait. Before it stops reading
// `signal_rx` it fixes the process's exit status at 0
// (end_on_shutdown_signal): a signal from then on ends the process at once.
asio::awaitable<void> run_status_loop(Receiver<client::SessionStatus> status_rx, Receiver<int> signal_rx,
                                      client::SessionHandle session, std::optional<std::string> config_path);

}  // namespace vantrel::cli
