#include "cli/src/main/leftovers.hpp"

#include <unistd.h>

#include <cerrno>

#include "cli/src/main/replace_file.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "platform/src/routes/linux/route_sweep.hpp"

namespace vantrel::cli {
namespace {
constexpr log::Target kLog("vantrel");
}  // namespace

void remove_leftover_temp_files(const std::string& config_path) {
  // Each removal relative to the directory found once: a directory swapped
  // on the path in between cannot lead it to other files.
  auto location = locate_file(config_path);
  auto found = location ? leftover_temp_files(*location) : std::unexpected(std::move(location.error()));
  if (!found) {
    kLog.warn("Could not look for files left by an interrupted rewrite of {}: {}", config_path, found.error());
    return;
  }
  for (const std::string& name : *found) {
    const std::string file = join_path(location->dir_path, name);
    if (::unlinkat(location->dir.fd.get(), name.c_str(), 0) == 0) {
      kLog.warn("Removed a file left by an interrupted rewrite of the configuration file: {}", file);
    } else {
      kLog.warn("Failed to remove a file left by an interrupted rewrite of the configuration file ({}): {}", file,
                Error::from_errno(errno));
    }
  }
}

asio::awaitable<void> remove_leftovers(std::optional<std::string> config_path) {
  // On the runtime, like every other route operation.
  auto sweep = spawn(Runtime::current().strand(), platform::remove_leftover_routes());
  auto swept = co_await sweep.join();
  if (swept && !*swept) {
    kLog.warn("Could not remove the routes an earlier run may have left: {}", swept->error().full());
  }
  if (config_path) remove_leftover_temp_files(*config_path);
}

}  // namespace vantrel::cli
