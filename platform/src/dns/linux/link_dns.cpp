#include "platform/src/dns/linux/link_dns.hpp"

#include <signal.h>

#include <fmt/ranges.h>

#include "common/log.hpp"
#include "common/net.hpp"
#include "common/runtime.hpp"
#include "common/select.hpp"
#include "platform/src/dbus/connection.hpp"
#include "platform/src/dns/linux/child_process.hpp"
#include "platform/src/dns/linux/resolve1.hpp"

namespace vantrel::platform {
namespace {

constexpr log::Target kLog("vantrel_platform::dns::linux");

using Servers = std::vector<boost::asio::ip::address>;

void warn_timed_out(std::string_view step) { kLog.warn("{} timed out after {}s", step, kDnsStepTimeout.count()); }

// How a step ended, for its DEBUG line.
template <class T>
std::string outcome(const Result<T>& result) {
  return result ? "done" : "failed: " + result.error().full();
}

std::string outcome(const Result<ChildExit>& exit) {
  if (!exit) return "could not run: " + exit.error().full();
  if (exit->timed_out) return fmt::format("timed out after {}s, killed", kDnsStepTimeout.count());
  if (exit->code == CLD_EXITED) return fmt::format("exit status {}", exit->status);
  return fmt::format("ended by signal {}", exit->status);
}

// The coroutines below borrow from their callers, which await them at once;
// `before` joins the task it runs a step in before it returns, so what the
// step borrows outlives it too.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

// Runs `step` until it ends or `deadline` passes; then it is cancelled and
// waited for (it only borrows from the caller), the warning names it as
// `what`, and the result is a timeout error.
template <class T>
asio::awaitable<Result<T>> before(Deadline& deadline, std::string_view what, asio::awaitable<Result<T>> step) {
  // The result goes into `out`, which outlives the task: it is always joined.
  std::optional<Result<T>> out;
  auto run = [](asio::awaitable<Result<T>> step, std::optional<Result<T>>& out) -> asio::awaitable<void> {
    out.emplace(co_await std::move(step));
  };
  auto task = spawn(co_await asio::this_coro::executor, run(std::move(step), out));
  if (co_await select(task, deadline) == 1 && !task.ready()) {
    task.abort();
    co_await task.join();
    warn_timed_out(what);
    co_return fail(fmt::format("timed out after {}s", kDnsStepTimeout.count()));
  }
  co_await task.join();
  if (!out) co_return fail(fmt::format("{} ended unexpectedly", what));
  co_return std::move(*out);
}

// `resolvectl` with `args`, bounded by kDnsStepTimeout; every run of it
// goes through here, and so does its DEBUG line.
asio::awaitable<Result<ChildExit>> run_resolvectl(std::vector<std::string> args) {
  const std::string step = "resolvectl " + args.front();
  args.insert(args.begin(), "resolvectl");
  const std::string command = fmt::format("{}", fmt::join(args, " "));
  auto exit = co_await run_child(std::move(args), kDnsStepTimeout);
  if (exit && exit->timed_out) warn_timed_out(step);
  kLog.debug("{} — {}", command, outcome(exit));
  co_return exit;
}

// A step of a D-Bus attempt under `deadline` (see before), with its DEBUG
// line: `call` names it with its arguments.
template <class T>
asio::awaitable<Result<T>> dbus_step(Deadline& deadline, std::string_view what, std::string call,
                                     asio::awaitable<Result<T>> step) {
  auto result = co_await before(deadline, what, std::move(step));
  kLog.debug("{} — {}", call, outcome(result));
  co_return result;
}

// The server command, then the domain command; the second only after the
// first has succeeded.
asio::awaitable<Result<void>> run_resolvectl_commands(const std::string& interface_name,
                                                      const std::vector<std::string>& servers) {
  std::vector<std::string> dns_args{"dns", interface_name};
  dns_args.insert(dns_args.end(), servers.begin(), servers.end());
  auto dns = co_await run_resolvectl(std::move(dns_args));
  if (!dns) co_return std::unexpected(std::move(dns.error()).context("resolvectl not found"));
  if (!dns->success()) co_return fail("resolvectl dns failed");

  std::vector<std::string> domain_args{"domain", interface_name, "~."};
  auto domain = co_await run_resolvectl(std::move(domain_args));
  if (!domain) co_return std::unexpected(std::move(domain.error()).context("resolvectl domain failed"));
  if (!domain->success()) co_return fail("resolvectl domain failed");
  co_return ok();
}

// A D-Bus attempt: a connection of its own and a resolve1 proxy on it, then
// `calls(proxy, deadline)`. The connection and the calls together are
// bounded by one kDnsStepTimeout; the connection is released on every
// return.
template <class Calls>
asio::awaitable<Result<void>> with_resolve1(Calls calls) {
  Deadline deadline(co_await asio::this_coro::executor, kDnsStepTimeout);
  auto connection = co_await dbus_step(deadline, "D-Bus connection", "D-Bus connection to the system bus",
                                       dbus::Connection::open_system());
  if (!connection)
    co_return std::unexpected(std::move(connection.error()).context("Failed to connect to D-Bus system bus"));
  auto proxy = new_resolve1_proxy(*connection);
  if (!proxy) co_return std::unexpected(std::move(proxy.error()).context("Failed to create resolve1 proxy"));
  co_return co_await calls(*proxy, deadline);
}

asio::awaitable<Result<void>> revert_link_dns_dbus(std::uint32_t interface_index) {
  const auto ifindex = static_cast<std::int32_t>(interface_index);
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): with_resolve1's frame holds the closure
  return with_resolve1([ifindex](Resolve1ManagerProxy& proxy, Deadline& deadline) -> asio::awaitable<Result<void>> {
    auto reverted =
        co_await dbus_step(deadline, "RevertLink", fmt::format("D-Bus call to resolved: RevertLink({})", ifindex),
                           proxy.revert_link(ifindex));
    if (!reverted) co_return std::unexpected(std::move(reverted.error()).context("RevertLink failed"));
    co_return ok();
  });
}

void report_failure(const Error& error, const std::string& interface_name, const std::vector<std::string>& servers) {
  kLog.warn("Could not configure DNS: {}", error.message());
  kLog.warn("VPN DNS servers: [{}]", fmt::join(servers, ", "));
  kLog.warn("Configure manually: resolvectl dns {} {}", interface_name, fmt::join(servers, " "));
}

}  // namespace

std::vector<std::string> dns_servers_to_strings(const Servers& dns_servers) {
  std::vector<std::string> out;
  out.reserve(dns_servers.size());
  for (const auto& s : dns_servers) out.push_back(net::address_text(s));
  return out;
}

asio::awaitable<void> configure_link_dns(const std::string& interface_name,
                                         std::optional<std::uint32_t> interface_index, const Servers& dns_servers,
                                         DnsState& state) {
  Result<void> configured;
  if (!interface_index) {
    kLog.warn("Interface index unknown, falling back to resolvectl subprocess");
    configured = co_await configure_link_dns_resolvectl(interface_name, dns_servers);
  } else {
    auto via_dbus = co_await configure_link_dns_dbus(*interface_index, dns_servers);
    if (via_dbus) {
      state.configured = true;
      co_return;
    }
    kLog.warn("D-Bus DNS config failed ({}), trying resolvectl subprocess", via_dbus.error().full());
    configured = co_await configure_link_dns_resolvectl(interface_name, dns_servers);
  }
  if (configured) {
    state.configured = true;
    co_return;
  }
  report_failure(configured.error(), interface_name, dns_servers_to_strings(dns_servers));
}

asio::awaitable<Result<void>> configure_link_dns_dbus(std::uint32_t interface_index, const Servers& dns_servers) {
  // with_resolve1's frame holds the closure; the caller awaits it while dns_servers lives.
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines)
  auto calls = [interface_index, &dns_servers](Resolve1ManagerProxy& proxy,
                                               Deadline& deadline) -> asio::awaitable<Result<void>> {
    const auto ifindex = static_cast<std::int32_t>(interface_index);
    auto servers_set = co_await dbus_step(deadline, "SetLinkDNS",
                                          fmt::format("D-Bus call to resolved: SetLinkDNS({}, [{}])", ifindex,
                                                      fmt::join(dns_servers_to_strings(dns_servers), ", ")),
                                          proxy.set_link_dns(ifindex, dns_servers));
    if (!servers_set) co_return std::unexpected(std::move(servers_set.error()).context("SetLinkDNS failed"));
    // The root domain as routing-only: every lookup goes to these servers.
    const std::vector<std::pair<std::string, bool>> domains{{".", true}};
    auto domains_set =
        co_await dbus_step(deadline, "SetLinkDomains",
                           fmt::format("D-Bus call to resolved: SetLinkDomains({}, [(\".\", routing-only)])", ifindex),
                           proxy.set_link_domains(ifindex, domains));
    if (!domains_set) co_return std::unexpected(std::move(domains_set.error()).context("SetLinkDomains failed"));
    kLog.info("DNS configured via D-Bus for index {}: {}", interface_index,
              fmt::join(dns_servers_to_strings(dns_servers), ", "));
    co_return ok();
  };
  return with_resolve1(std::move(calls));
}

asio::awaitable<Result<void>> configure_link_dns_resolvectl(const std::string& interface_name,
                                                            const Servers& dns_servers) {
  const auto servers = dns_servers_to_strings(dns_servers);
  auto done = co_await run_resolvectl_commands(interface_name, servers);
  if (!done) co_return done;
  kLog.info("DNS configured via resolvectl for {}: {}", interface_name, fmt::join(servers, ", "));
  co_return ok();
}

asio::awaitable<void> restore_link_dns(std::optional<std::uint32_t> interface_index, const std::string& interface_name,
                                       DnsState& state) {
  kLog.info("Restoring DNS settings...");
  if (!interface_index) {
    co_await revert_link_dns_resolvectl(interface_name);
  } else if (auto reverted = co_await revert_link_dns_dbus(*interface_index); !reverted) {
    kLog.warn("D-Bus DNS revert failed ({}), trying resolvectl", reverted.error().message());
    co_await revert_link_dns_resolvectl(interface_name);
  }
  state.configured = false;
}

asio::awaitable<void> revert_link_dns_resolvectl(const std::string& interface_name) {
  std::vector<std::string> args{"revert", interface_name};
  (void)co_await run_resolvectl(std::move(args));
}

// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

}  // namespace vantrel::platform
