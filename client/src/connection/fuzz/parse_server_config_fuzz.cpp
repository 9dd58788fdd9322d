// libFuzzer target: the server configuration parser, with its DEBUG summary
// formatted on every success.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "client/src/connection/server_config.hpp"
#include "common/test/log_capture.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vantrel::log::Capture capture;
  auto config = vantrel::client::parse_server_config(std::span(data, size));
  if (config) {
    // Each list entry takes at least 5 record bytes.
    const std::size_t entries = config->routes.size() + config->dns_servers.size() + config->fallbacks.size();
    if (entries * 5 > size || capture.records().size() != 1) std::abort();
  }
  return 0;
}
