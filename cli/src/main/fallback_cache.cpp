#include "cli/src/main/fallback_cache.hpp"

#include "cli/src/main/config.hpp"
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
  auto config = parse_config(*text);
  if (!config) return;

  config->client.fallbacks.clear();
  for (const net::IpAddress& address : fallbacks) config->client.fallbacks.push_back(net::address_text(address));

  if (auto written = replace_file(config_path, write_config(*config)); !written) {
    kLog.error("Failed to cache fallbacks to config file: {}", written.error());
    return;
  }
  kLog.info("Cached {} fallbacks to config file.", fallbacks.size());
}

}  // namespace vantrel::cli
