#include "cli/src/main/fallback_cache.hpp"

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
  auto text = read_text_file(config_path);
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
  if (auto written = replace_file(config_path, **edited); !written) {
    kLog.error("Failed to cache fallbacks to config file: {}", written.error());
    return;
  }
  kLog.info("Cached {} fallbacks to config file.", fallbacks.size());
}

}  // namespace vantrel::cli
