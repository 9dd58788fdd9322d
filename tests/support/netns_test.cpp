/*
 * Checks that a fresh namespace holds loopback but no eth0, and that a named peer gets loopback
 * too.
 */
#include "tests/support/netns.hpp"
#include <gtest/gtest.h>
TEST(Netns, Fresh) {
  vantrel::testing::enter_fresh_netns();
  auto out = vantrel::testing::sh_ok("ip -o link show");
  EXPECT_EQ(out.find("eth0"), std::string::npos) << out;
  EXPECT_NE(out.find("lo:"), std::string::npos);
  vantrel::testing::NamedNetns peer("vt");
  EXPECT_NE(peer.exec_ok("ip -o link").find("lo:"), std::string::npos);
}
