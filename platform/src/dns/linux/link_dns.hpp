// Per-link DNS through systemd-resolved: its D-Bus interface first when the
// link index is known, its command-line tool `resolvectl` otherwise or when
// that fails. Nothing here reports a failure to its caller except the two
// single-path helpers; the rest is logged under vantrel_platform::dns::linux.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "common/error.hpp"
#include "platform/src/dns/dns_manager.hpp"

namespace vantrel::platform {

// The bound on each DNS step that waits on something outside this process:
// the D-Bus attempt of a configuration or a revert (its connection and calls
// together), and each resolvectl run. A step still waiting then is abandoned
// (the child killed) with a warning that names it, and the operation goes on
// as after a failure of that step, so a resolver that hangs cannot hold up a
// reconnection or the clean-up.
inline constexpr std::chrono::seconds kDnsStepTimeout{3};

// Each server's standard text (dotted decimal, RFC 5952), in order.
std::vector<std::string> dns_servers_to_strings(const std::vector<boost::asio::ip::address>& dns_servers);

// Makes `dns_servers` the link's resolvers with "~." as its routing domain;
// sets `state.configured` on success. Never fails. Call with the state lock
// held.
boost::asio::awaitable<void> configure_link_dns(const std::string& interface_name,
                                                std::optional<std::uint32_t> interface_index,
                                                const std::vector<boost::asio::ip::address>& dns_servers,
                                                DnsState& state);

// SetLinkDNS then SetLinkDomains on a connection of its own.
boost::asio::awaitable<Result<void>> configure_link_dns_dbus(std::uint32_t interface_index,
                                                             const std::vector<boost::asio::ip::address>& dns_servers);

// `resolvectl dns <link> <servers...>`, then `resolvectl domain <link> ~.`.
boost::asio::awaitable<Result<void>> configure_link_dns_resolvectl(
    const std::string& interface_name, const std::vector<boost::asio::ip::address>& dns_servers);

// Reverts the link's DNS settings and clears `state.configured`, whatever
// the outcome. Never fails. Call with the state lock held.
boost::asio::awaitable<void> restore_link_dns(std::optional<std::uint32_t> interface_index,
                                              const std::string& interface_name, DnsState& state);

// `resolvectl revert <link>`; its outcome is ignored.
boost::asio::awaitable<void> revert_link_dns_resolvectl(const std::string& interface_name);

}  // namespace vantrel::platform
