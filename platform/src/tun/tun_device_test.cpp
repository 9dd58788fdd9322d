// Creating TUN interfaces in a namespace of the test's own (run as root).
#include "platform/src/tun/tun_device.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>

#include <boost/json.hpp>

#include "common/runtime.hpp"
#include "common/test/log_capture.hpp"
#include "platform/src/tun/tun_test_util.hpp"
#include "tests/support/process.hpp"

namespace vantrel::platform {
namespace {

using test::address_v4;

const std::string kTarget(kTunLog.name());

// Closes the device held by `dev`.
void drop(Result<TunDevice>& dev) { TunDevice gone = std::move(*dev); }

std::string os_text(int err) { return std::error_code(err, std::generic_category()).message(); }

class TunCreateTest : public ::testing::Test {
 protected:
  test::OwnNetns netns;
  log::Capture cap;
  Runtime rt{2};

  std::vector<std::string> lines(log::Level level) { return cap.messages(level, kTarget); }
};

bool has_flag(const boost::json::object& info, std::string_view flag) {
  for (const auto& f : info.at("flags").as_array()) {
    if (f.as_string() == flag) return true;
  }
  return false;
}

TEST_F(TunCreateTest, InterfaceCarriesAddressPrefix24MtuAndUpState) {
  struct Case {
    const char* address;
    std::uint16_t mtu;
  };
  for (const Case& c : {Case{"10.99.0.1", 1400}, Case{"172.16.5.9", 65535}, Case{"192.168.200.254", 68}}) {
    SCOPED_TRACE(c.address);
    cap.clear();
    auto dev = create_tun_device(net::IpAddress(boost::asio::ip::make_address_v4(c.address)), c.mtu);
    ASSERT_TRUE(dev) << dev.error().full();
    EXPECT_EQ(dev->name, "tun0");
    EXPECT_EQ(dev->mtu, c.mtu);
    EXPECT_EQ(lines(log::Level::Info), std::vector<std::string>{"Created TUN interface: tun0"});
    EXPECT_TRUE(lines(log::Level::Debug).empty());

    auto info = test::interface_info("tun0");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->at("mtu").as_int64(), c.mtu);
    EXPECT_TRUE(has_flag(*info, "UP"));
    EXPECT_TRUE(has_flag(*info, "LOWER_UP"));
    const auto& addrs = info->at("addr_info").as_array();
    ASSERT_EQ(addrs.size(), 1u) << boost::json::serialize(*info);
    EXPECT_EQ(addrs[0].at("family").as_string(), "inet");
    EXPECT_EQ(addrs[0].at("local").as_string(), c.address);
    EXPECT_EQ(addrs[0].at("prefixlen").as_int64(), 24);
    EXPECT_FALSE(addrs[0].as_object().contains("address")) << "no peer address is set";

    drop(dev);  // the next case takes tun0 again
    EXPECT_TRUE(test::tun_interfaces().empty());
  }
}

// The interface lives while either half of the device does.
TEST_F(TunCreateTest, InterfaceGoesAwayWithTheLastHalf) {
  for (bool reader_first : {true, false}) {
    SCOPED_TRACE(reader_first ? "reader dropped first" : "writer dropped first");
    auto dev = create_tun_device(net::IpAddress(address_v4({10, 99, 0, 1})), 1400);
    ASSERT_TRUE(dev) << dev.error().full();
    auto halves = std::move(dev->device).split();
    drop(dev);
    EXPECT_TRUE(test::interface_info("tun0"));
    if (reader_first) {
      halves.reader.reset();
    } else {
      halves.writer.reset();
    }
    EXPECT_TRUE(test::interface_info("tun0")) << "one half still holds the interface";
    halves = {};
    EXPECT_FALSE(test::interface_info("tun0"));
  }
}

TEST_F(TunCreateTest, NameHeldElsewhereIsSkippedAndFreedNamesAreReused) {
  const net::IpAddress addr(address_v4({10, 99, 0, 1}));
  auto held = create_tun_device(addr, 1400);
  ASSERT_TRUE(held);
  cap.clear();

  auto next = create_tun_device(addr, 1400);
  ASSERT_TRUE(next) << next.error().full();
  EXPECT_EQ(next->name, "tun1");
  EXPECT_EQ(
      lines(log::Level::Debug),
      std::vector<std::string>{"Failed to create tun0: attach interface: " + os_text(EBUSY) + ", trying next..."});
  EXPECT_EQ(lines(log::Level::Info), std::vector<std::string>{"Created TUN interface: tun1"});
  EXPECT_TRUE(test::interface_info("tun0")) << "the holder's interface is untouched";

  // No name is skipped in advance: a freed low number is taken again.
  drop(held);
  cap.clear();
  auto again = create_tun_device(addr, 1400);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->name, "tun0");
  EXPECT_TRUE(lines(log::Level::Debug).empty());
}

// When every name fails, the error names the cause: the refused setting when
// all names failed alike, else the all-numbers text with the last failure.
// The caller puts "Failed to create TUN device: " in front, so it is not
// repeated here.
TEST_F(TunCreateTest, EveryNameFailingGivesAnErrorThatNamesTheCauseAndLeavesNothing) {
  const net::IpAddress addr(address_v4({10, 99, 0, 1}));
  const std::string einval = os_text(EINVAL);
  struct Case {
    const char* name;
    std::uint16_t mtu;
    bool hold_tun0;  // another holder keeps tun0 busy
    std::string error;
  };
  const Case cases[] = {
      {"MTU 0", 0, false, "set MTU 0: " + einval + " (on every name tun0 to tun99)"},
      {"MTU 67, just below the least", 67, false, "set MTU 67: " + einval + " (on every name tun0 to tun99)"},
      {"MTU 1 with tun0 held", 1, true,
       "all interface numbers 0-99 are in use or unavailable (last: set MTU 1: " + einval + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Result<TunDevice>> held;
    if (c.hold_tun0) {
      held = create_tun_device(addr, 1400);
      ASSERT_TRUE(*held);
    }
    cap.clear();
    const std::size_t fds = vantrel::testing::open_fds().size();
    auto dev = create_tun_device(addr, c.mtu);
    ASSERT_FALSE(dev);
    EXPECT_EQ(vantrel::testing::open_fds().size(), fds) << "every failed attempt closes what it opened";
    EXPECT_EQ(dev.error().full(), c.error);
    EXPECT_TRUE(dev.error().code() == std::errc::invalid_argument) << dev.error().code().message();
    std::vector<std::string> expected;
    for (int n = 0; n < 100; ++n) {
      const std::string why =
          n == 0 && c.hold_tun0 ? "attach interface: " + os_text(EBUSY) : fmt::format("set MTU {}: {}", c.mtu, einval);
      expected.push_back(fmt::format("Failed to create tun{}: {}, trying next...", n, why));
    }
    EXPECT_EQ(lines(log::Level::Debug), expected);
    EXPECT_EQ(cap.messages(std::nullopt, kTarget).size(), expected.size()) << "no other event";
    if (held) drop(*held);
    EXPECT_TRUE(test::tun_interfaces().empty());
  }
}

TEST_F(TunCreateTest, Ipv6AddressFailsBeforeAnyNameIsTried) {
  for (const char* text : {"fd00::2", "::ffff:10.99.0.1"}) {
    SCOPED_TRACE(text);
    auto dev = create_tun_device(*net::parse_ip(text), 1400);
    ASSERT_FALSE(dev);
    EXPECT_NE(dev.error().message().find(text), std::string::npos) << dev.error().message();
    EXPECT_TRUE(cap.messages(std::nullopt, kTarget).empty());
    EXPECT_TRUE(test::tun_interfaces().empty());
  }
}

}  // namespace
}  // namespace vantrel::platform
