// What the DEBUG filters of the routes and of DNS show in a normal
// full-tunnel run of the built binary: every route the client adds and
// removes, the server host route and the route through the TUN device by
// name among them, and every DNS step with its outcome.
#include <gtest/gtest.h>

#include "tests/e2e/client_binary.hpp"

namespace vantrel::testing {
namespace {

TEST_F(ClientBinary, TheDebugFiltersShowEveryRouteAndEveryDnsStep) {
  const std::string routes = " DEBUG vantrel_platform::routes::linux: ";
  const std::string dns = " DEBUG vantrel_platform::dns: ";
  const std::string dns_linux = " DEBUG vantrel_platform::dns::linux: ";
  struct Case {
    const char* filter;
    // Each once, before and after the stop; "{index}" stands for tun0's
    // index.
    Lines connected, stopped;
  };
  const Case cases[] = {
      {"info,vantrel_platform::routes::linux=debug",
       {routes + "Route add (set-up): 192.0.2.1/32 via 192.0.2.1 no device metric 50 table main proto 86 — done",
        routes + "Route add (set-up): 0.0.0.0/0 via 10.8.0.1 dev tun0 metric 50 table main proto 86 — done"},
       {routes + "Route delete (removal): 192.0.2.1/32 via 192.0.2.1 dev up0 metric 50 table main proto 86 — done",
        routes + "Route delete (removal): 0.0.0.0/0 via 10.8.0.1 dev tun0 metric 50 table main proto 86 — done"}},
      {"info,vantrel_platform::dns=debug",
       {dns + "Configuring DNS of link tun0 (index {index}): servers 10.8.0.1, routing domain ~.",
        dns_linux + "D-Bus call to resolved: SetLinkDNS({index}, [10.8.0.1]) — done",
        dns_linux + "D-Bus call to resolved: SetLinkDomains({index}, [(\".\", routing-only)]) — done",
        dns + "DNS of link tun0 (index {index}) configured"},
       {dns + "Reverting DNS of link tun0 (index {index})",
        dns_linux + "D-Bus call to resolved: RevertLink({index}) — done"}},
  };
  server_ = net_.start_server(ServerSettings(kFullTunnel));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    auto& client = run_client_with_config(server_->endpoint(), c.filter);
    ASSERT_TRUE(client.wait_for(connected_line(server_->endpoint(), "10.8.0.2"), kTimeout)) << diagnostics();
    const std::string index = std::to_string(Topology::link_index("tun0"));
    const auto expand = [&](Lines lines) {
      for (auto& line : lines) {
        for (auto at = line.find("{index}"); at != std::string::npos; at = line.find("{index}")) {
          line.replace(at, 7, index);
        }
      }
      return lines;
    };
    for (const auto& line : expand(c.connected)) EXPECT_EQ(client.lines_with(line).size(), 1u) << line;
    interrupt_and_expect_clean_exit(client);
    for (const auto& line : expand(c.stopped)) EXPECT_EQ(client.lines_with(line).size(), 1u) << line;
    if (HasFailure()) ADD_FAILURE() << diagnostics();
  }
}

}  // namespace
}  // namespace vantrel::testing
