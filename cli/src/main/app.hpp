// The process entry and the main task.
#pragma once

#include <expected>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"

namespace vantrel::cli {

// How the main task ends early: with an exit status whose text is already
// written (help, version, usage errors, logging failure), or with a start-up
// error that the entry reports with status 1.
struct Exit {
  int status = 1;
  std::optional<Error> error;
};

// The main task: logging, command line, settings, session, status loop.
// `argv` is the process's own: the identity in it is overwritten once read.
boost::asio::awaitable<std::expected<void, Exit>> async_main(int argc, char** argv);

// Builds the runtime, runs async_main on the calling thread and turns its
// outcome into the exit status.
int run_main(int argc, char** argv);

}  // namespace vantrel::cli
