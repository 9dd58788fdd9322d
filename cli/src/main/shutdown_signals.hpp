// The signals that ask for an orderly shutdown: SIGINT (the terminal's
// interrupt), SIGTERM (`kill`, `systemctl stop`) and SIGHUP (a closed
// terminal).
//
// Their handlers are installed once and never removed (unless no waiter can be
// had), so from the first delivery to the process's end none of them takes its
// default action: a second Ctrl+C right after the clean-up cannot kill the
// process while it winds down. (Asio's signal_set puts the default action back
// when its last set goes away, which is exactly that window.) A signal the
// process started with ignored stays ignored, as Unix programs have long done:
// under nohup a closed terminal, and in a script's background job the script's
// Ctrl+C, are not meant for it. The handlers go in first thing in main, so that
// no signal during start-up takes its default action. Until the front end fixes
// the exit status each signal is queued for ShutdownSignals::next() (the
// start-up takes one once it can wait, before any session); from
// end_on_shutdown_signal() on, a signal ends the process at once with that
// status.
#pragma once

#include <span>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "common/asio.hpp"
#include "common/error.hpp"

namespace vantrel::cli {

class ShutdownSignals {
 public:
  // Installs the handlers of the three signals by install_over_default,
  // with the pipe that queues them for a waiter (once per process: later
  // calls install nothing). Fails when the system refuses a handler or the
  // pipe; the signals then keep the actions they had.
  static Result<void> install();

  // Installs the handlers unless that is done, and opens a waiter on `ex`.
  // Fails as install() does, or when the waiter cannot be opened: the
  // handlers then go, so that nothing swallows the signals, and a signal
  // queued meanwhile is raised again, taking the action it would have had.
  static Result<ShutdownSignals> open(const asio::any_io_executor& ex);

  // Waits for the next of the signals not yet taken (delivered since
  // installation; an ignored one never comes) and returns its number. One
  // waiter at a time.
  asio::awaitable<int> next();

  // A select source: ready while a signal waits to be taken by next().
  bool ready();
  template <class Token>
  auto async_wait_ready(Token&& token) {
    return pipe_.async_wait(asio::posix::stream_descriptor::wait_read, std::forward<Token>(token));
  }

 private:
  explicit ShutdownSignals(asio::posix::stream_descriptor pipe) : pipe_(std::move(pipe)) {}

  asio::posix::stream_descriptor pipe_;  // a duplicate of the pipe's read end
};

// From now on any of the three ends the process with `status`, as _exit
// does, once the lines still queued for the log are written (up to
// log::kExitDrainLimit): for when nothing is left to clean up.
void end_on_shutdown_signal(int status);

// The installation rule, apart so that its tests can choose the signals:
// `handler` goes in for each of `signals` whose action is the default; one
// that is ignored, or caught by another handler, keeps its action. All or
// none: when the system refuses one, those installed so far get their old
// action back.
Result<void> install_over_default(std::span<const int> signals, void (*handler)(int));
// The undoing of install_over_default: each of `signals` whose action is
// `handler` gets the default action back.
void remove_handler(std::span<const int> signals, void (*handler)(int));

// How the log names `sig`: "Ctrl+C" for SIGINT, else the signal's name
// ("SIGTERM", "SIGHUP").
std::string_view shutdown_signal_name(int sig);

}  // namespace vantrel::cli
