// The built vantrel-cli binary with its log: a log filter with a typo in it.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/client_binary.hpp"

namespace vantrel::testing {
namespace {

// A typo in one directive costs neither the others nor silence: it is named
// in a warning that shows whatever the rest of the filter hides.
TEST_F(ClientBinary, ALogFilterDirectiveThatDoesNotParseIsNamedAndTheRestApplies) {
  struct Case {
    const char* filter;
    const char* ignored;
    bool info_shown;
  };
  const Case cases[] = {
      {"info,vantrel_client=verbose", "vantrel_client=verbose", true},
      {"error,vantrel=loud", "vantrel=loud", false},
  };
  server_ = net_.start_server(ServerSettings(kFullTunnel));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    auto& client = run_client_with_config(server_->endpoint(), c.filter);
    ASSERT_TRUE(eventually([] { return Topology::vpn_routes().size() == 2u; }, kTimeout)) << diagnostics();
    interrupt_and_expect_clean_exit(client);

    const Lines warnings = client.lines_with(" WARN ");
    ASSERT_EQ(warnings.size(), 1u) << diagnostics();
    EXPECT_NE(warnings[0].find(" WARN vantrel: Invalid VANTREL_LOG directive `" + std::string(c.ignored) +
                               "` — ignored (expected a level, a target or target=level"),
              std::string::npos)
        << warnings[0];
    EXPECT_EQ(client.lines_with(connected_line(server_->endpoint(), "10.8.0.2")).size(), c.info_shown ? 1u : 0u)
        << diagnostics();
    EXPECT_EQ(client.lines_with("DEBUG "), Lines{});
    if (!c.info_shown) {
      EXPECT_EQ(client.lines_with(" INFO "), Lines{});
    }
  }
}

}  // namespace
}  // namespace vantrel::testing
