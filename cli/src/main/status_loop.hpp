// The front end once the session runs: its status events in the log, the
// fallbacks it learns cached in the configuration file, Ctrl+C turned into
// an orderly shutdown.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "client/src/session/session.hpp"
#include "common/asio.hpp"
#include "common/channel.hpp"

namespace vantrel::cli {

// Starts the session, the Ctrl+C task and runs the status loop until the
// session has ended; then stops the Ctrl+C task. The signal handlers stay
// (shutdown_signals.hpp).
asio::awaitable<void> run_front_end(client::SessionConfig config, client::Endpoints endpoints,
                                    std::optional<std::string> config_path);

// Waits for the first shutdown signal (SIGINT, SIGTERM or SIGHUP, each taken
// as Ctrl+C), logs it by name and sends its number, then sends each later
// signal too; the status loop decides what a later one means.
asio::awaitable<void> ctrl_c_task(Sender<int> ctrl_c_tx);

// Logs the session's events until it reports its end, or until Ctrl+C, which
// shuts the session down. Either way it returns once the session task has
// ended, so no host change is left half undone; the one exception is a
// second Ctrl+C while it waits for the session's clean-up after Fatal or
// Disconnected, which ends that wait.
asio::awaitable<void> run_status_loop(Receiver<client::SessionStatus> status_rx, Receiver<int> ctrl_c_rx,
                                      client::SessionHandle session, std::optional<std::string> config_path);

}  // namespace vantrel::cli
