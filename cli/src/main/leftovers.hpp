// What a run that did not stop cleanly (SIGKILL, a crash, a power cut) left
// behind, removed before this run sets anything up: its routes (see
// platform/src/routes/linux/route_sweep.hpp), and the temporary files of an
// interrupted rewrite of the configuration file, which hold the identity key.
// Each removal is a WARN naming what went.
//
// Only the holder of the instance lock may do this (instance_lock.hpp): the
// routes of a running client look the same.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/asio.hpp"

namespace vantrel::cli {

// The routes, then the temporaries beside the configuration file when there
// is one. Never fails: what cannot be done is a WARN, and the run goes on.
asio::awaitable<void> remove_leftovers(std::optional<std::string> config_path);

// The temporaries alone, with blocking calls.
void remove_leftover_temp_files(const std::string& config_path);

}  // namespace vantrel::cli
