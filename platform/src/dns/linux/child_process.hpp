// Child processes awaited on the runtime.
#pragma once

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
  // Only a normal exit with status 0 counts as success.
  bool success() const;
};

// Starts argv[0], found through PATH, with the standard streams inherited,
// and waits for it to end, without a time limit and without blocking a
// worker thread. The error is the OS error when it cannot be started or
// waited for.
boost::asio::awaitable<Result<ChildExit>> run_child(std::vector<std::string> argv);

}  // namespace vantrel::platform
