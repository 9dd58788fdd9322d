// The front end once the session runs: its status events in the log, the
// fallbacks it learns cached in the configuration file, Ctrl+C turned into
// an orderly shutdown.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "client/src/session/session.hpp"
#include "common/channel.hpp"

namespace vantrel::cli {

namespace asio = boost::asio;

// Starts the session, the Ctrl+C task and runs the status loop until the
// session has ended.
asio::awaitable<void> run_front_end(client::SessionConfig config, client::Endpoints endpoints,
                                    std::optional<std::string> config_path);

// Waits for the first interrupt (SIGINT), logs it and sends one message. The
// handler stays installed for the rest of the run, so later interrupts are
// swallowed instead of killing a shutdown half-way.
asio::awaitable<void> ctrl_c_task(Sender<Unit> ctrl_c_tx);

// Logs the session's events until it reports its end, or until Ctrl+C, which
// shuts the session down. Either way it returns only once the session task
// has ended, so no host change is left half undone.
asio::awaitable<void> run_status_loop(Receiver<client::SessionStatus> status_rx, Receiver<Unit> ctrl_c_rx,
                                      client::SessionHandle session, std::optional<std::string> config_path);

}  // namespace vantrel::cli
