#include "platform/src/dns/dns_manager.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/log.hpp"
#include "platform/src/dns/linux/link_dns.hpp"

namespace vantrel::platform {
namespace {
constexpr log::Target kLog("vantrel_platform::dns");

// "tun0 (index 7)", or "tun0 (index unknown)" before the route set-up has
// looked the link up.
std::string link_text(const std::string& name, std::optional<std::uint32_t> index) {
  return index ? fmt::format("{} (index {})", name, *index) : fmt::format("{} (index unknown)", name);
}
}  // namespace

// Both operations copy what they need before their first wait and keep the
// state slot alive themselves, so they do not depend on this manager staying
// where it is. The slot's lock is held for the whole operation: a
// configuration and a restore never interleave.

asio::awaitable<void> DnsManager::configure(std::vector<boost::asio::ip::address> servers) {
  if (servers.empty()) co_return;
  const auto slot = state_;
  const std::string name = interface_name_;
  const auto index = interface_index_;
  auto locked = co_await slot->lock();
  kLog.debug("Configuring DNS of link {}: servers {}, routing domain ~.", link_text(name, index),
             fmt::join(dns_servers_to_strings(servers), ", "));
  co_await configure_link_dns(name, index, servers, *locked);
  kLog.debug("DNS of link {} {}", link_text(name, index), locked->configured ? "configured" : "not configured");
}

asio::awaitable<void> DnsManager::restore() {
  const auto slot = state_;
  const std::string name = interface_name_;
  const auto index = interface_index_;
  auto locked = co_await slot->lock();
  if (!locked->configured) co_return;
  kLog.info("Restoring DNS settings...");
  kLog.debug("Reverting DNS of link {}", link_text(name, index));
  co_await restore_link_dns(index, name, *locked);
  locked->configured = false;
}

asio::awaitable<bool> DnsManager::configured() const {
  const auto slot = state_;
  auto locked = co_await slot->lock();
  co_return locked->configured;
}

}  // namespace vantrel::platform
