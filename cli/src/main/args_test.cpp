#include "cli/src/main/args.hpp"

#include <gtest/gtest.h>

namespace vantrel::cli {
namespace {

std::expected<Args, int> parse(std::vector<const char*> argv) {
  argv.insert(argv.begin(), "vantrel-cli");
  return parse_args(static_cast<int>(argv.size()), argv.data());
}

TEST(Args, NothingGivenParses) {
  EXPECT_EQ(parse({}), Args{});
}

TEST(Args, ConnectDefaults) {
  auto a = parse({"connect", "--peer-id", "p", "--identity", "i", "--server-pub", "s"});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->command, (Connect{"127.0.0.1:443", "p", "i", "s", false}));
  EXPECT_FALSE(a->config);
}

TEST(Args, ConfigAndConnectFillBoth) {
  auto a = parse({"-c", "/etc/v.toml", "connect", "--server", "", "--peer-id", " p ", "--identity", "i",
                  "--server-pub", "s", "--stealth"});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->config, "/etc/v.toml");
  EXPECT_EQ(a->command, (Connect{"", " p ", "i", "s", true})) << "values are kept exactly as typed";
}

TEST(Args, LongConfigForm) {
  auto a = parse({"--config", "x.toml"});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->config, "x.toml");
}

}  // namespace
}  // namespace vantrel::cli
