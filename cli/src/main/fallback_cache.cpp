#include "cli/src/main/fallback_cache.hpp"

#include <unistd.h>

#include "cli/src/main/config_edit.hpp"
#include "cli/src/main/replace_file.hpp"
#include "cli/src/main/settings.hpp"
#include "common/log.hpp"

namespace vantrel::cli {
namespace {
constexpr log::Target kLog("vantrel");
}  // namespace

void cache_fallbacks(const std::string& config_path, const std::vector<net::IpAddress>& fallbacks) {
  // Deleted or edited since start-up: not ours to repair or re-create.
  auto location = locate_file(config_path);
  if (!location) return;
  auto file = open_regular_file(*location);
  if (!file) return;
  auto text = read_text(file->fd.get());
  if (!text) return;
  if (!parse_config(*text)) return;

  std::vector<std::string> texts;
  texts.reserve(fallbacks.size());
  for (const net::IpAddress& address : fallbacks) texts.push_back(net::address_text(address));

  auto edited = edit_fallbacks(*text, texts);
  if (!edited) {
    kLog.error("Failed to cache fallbacks to config file: {}", edited.error());
    return;
  }
  // Every reconnection announces them again: the file is left untouched.
  if (!*edited) {
    kLog.debug("Config file already lists the {} fallbacks; not rewritten.", fallbacks.size());
    return;
  }
  // Another user who may change the file, or the directory it is in, may
  // have put there whatever root is to overwrite.
  if (auto unsafe = unsafe_file_reason(*location, file->st, ::geteuid())) {
    kLog.warn("Not caching fallbacks to config file: {}", *unsafe);
    return;
  }
  // The next start would refuse to read it.
  if ((*edited)->size() > kMaxConfigFileSize) {
    kLog.warn(
        "Not caching fallbacks to config file: the edited file ({} bytes) would be larger than {} bytes, the limit "
        "for a configuration file",
        (*edited)->size(), kMaxConfigFileSize);
    return;
  }
  if (auto written = replace_file(*location, *file, **edited); !written) {
    kLog.error("Failed to cache fallbacks to config file: {}", written.error());
    return;
  }
  kLog.info("Cached {} fallbacks to config file.", fallbacks.size());
}

}  // namespace vantrel::cli
