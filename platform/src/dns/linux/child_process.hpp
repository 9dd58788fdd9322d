// Child processes awaited on the runtime.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"

namespace vantrel::platform {

// How a child ended: `code` is the siginfo code (CLD_EXITED, CLD_KILLED,
// CLD_DUMPED), `status` the exit status or the signal number.
struct ChildExit {
  int code = 0;
  int status = 0;
  // It was still running when its time ran out, and was killed.
  bool timed_out = false;
  // Only a normal exit with status 0 counts as success.
  bool success() const;
};

// Starts argv[0], found through PATH, with the standard streams inherited,
// as the leader of a new process group, and waits for it to end without
// blocking a worker thread. A child still running after `limit` is killed
// with its whole group (SIGKILL) and reaped; the result then says
// `timed_out`. The error is the OS error when it cannot be started or waited
// for, or "did not end after SIGKILL" when even the kill does not end it
// within another `limit`; it is then left to be reaped at exit.
boost::asio::awaitable<Result<ChildExit>> run_child(std::vector<std::string> argv, std::chrono::milliseconds limit);

}  // namespace vantrel::platform
