// Creating TUN interfaces in a namespace of the test's own (run as root).
#include "platform/src/tun/tun_device.hpp"

#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <string_view>
#include <system_error>

#include <boost/json.hpp>

#include "common/runtime.hpp"
#include "common/test/log_capture.hpp"
#include "platform/src/tun/linux_tun.hpp"
#include "platform/src/tun/tun_test_util.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/process.hpp"

namespace vantrel::platform {
namespace {

using test::address_v4;

const std::string kTarget(kTunLog.name());

// Closes the device held by `dev`.
void drop(Result<TunDevice>& dev) { TunDevice gone = std::move(*dev); }

std::string os_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// The DEBUG line of an interface configured with the offloads.
std::string configured(const std::string& name, const std::string& address, unsigned mtu) {
  return "Configured " + name + ": address " + address + ", netmask 255.255.255.0, MTU " + std::to_string(mtu) +
         ", up; checksum and segmentation offloads on";
}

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
    EXPECT_EQ(lines(log::Level::Debug), std::vector<std::string>{configured("tun0", c.address, c.mtu)});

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

// A name any other interface has is never taken over, whatever holds it:
// the next name is created, and the holder keeps its flags, MTU and
// addresses. No name is skipped in advance: a freed low number is taken
// again.
TEST_F(TunCreateTest, ANameInUseIsLeftAloneAndTheNextOneCreated) {
  const net::IpAddress addr(address_v4({10, 99, 0, 1}));
  const std::string busy = "create interface: " + os_text(EBUSY);
  struct Case {
    const char* holder;
    const char* make;  // the command that makes tun0; null: this process's own open device
    const char* remove;
  };
  const Case cases[] = {
      {"another process's open device", nullptr, nullptr},
      {"an idle persistent TUN interface", "ip tuntap add tun0 mode tun && ip link set tun0 mtu 1234",
       "ip link del tun0"},
      {"an idle persistent TAP interface", "ip tuntap add tun0 mode tap", "ip link del tun0"},
      {"an interface of another kind", "ip link add tun0 type veth peer name vpeer0", "ip link del tun0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.holder);
    std::optional<Result<TunDevice>> held;
    if (c.make) {
      vantrel::testing::sh_ok(c.make);
    } else {
      held = create_tun_device(addr, 1400);
      ASSERT_TRUE(*held);
    }
    const auto holder = test::interface_info("tun0");
    ASSERT_TRUE(holder);
    const std::string untouched = boost::json::serialize(*holder);
    cap.clear();

    auto next = create_tun_device(addr, 1400);
    ASSERT_TRUE(next) << next.error().full();
    EXPECT_EQ(next->name, "tun1");
    EXPECT_EQ(lines(log::Level::Debug), (std::vector<std::string>{"Failed to create tun0: " + busy + ", trying next...",
                                                                  configured("tun1", "10.99.0.1", 1400)}));
    EXPECT_EQ(lines(log::Level::Info), std::vector<std::string>{"Created TUN interface: tun1"});
    EXPECT_EQ(boost::json::serialize(test::interface_info("tun0").value_or(boost::json::object{})), untouched)
        << "the holder's interface is untouched";

    if (held) drop(*held);
    if (c.remove) vantrel::testing::sh_ok(c.remove);
    cap.clear();
    auto again = create_tun_device(addr, 1400);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->name, "tun0");
    EXPECT_EQ(lines(log::Level::Debug), std::vector<std::string>{configured("tun0", "10.99.0.1", 1400)});
    drop(next);
    drop(again);
    EXPECT_TRUE(test::tun_interfaces().empty());
  }
}

// Idle persistent TUN interfaces tun0 up to tun{n - 1}, made for the test
// and removed with it.
class NamesInUse {
 public:
  explicit NamesInUse(int n) : n_(n) { batch("tuntap add tun{} mode tun"); }
  ~NamesInUse() { batch("link del tun{}"); }
  NamesInUse(const NamesInUse&) = delete;
  NamesInUse& operator=(const NamesInUse&) = delete;

 private:
  void batch(std::string_view command) const {
    if (n_ == 0) return;
    std::string script;
    for (int i = 0; i < n_; ++i) script += fmt::format(fmt::runtime(command), i) + "\n";
    vantrel::testing::sh_ok("printf '" + script + "' | ip -batch -");
  }
  int n_;
};

// Takes CAP_NET_ADMIN out of the calling thread's effective set while it
// lives (it stays permitted, so it comes back): the kernel then refuses to
// create interfaces, as it does for an unprivileged user.
class WithoutNetAdmin {
 public:
  WithoutNetAdmin() { set_effective(false); }
  ~WithoutNetAdmin() { set_effective(true); }
  WithoutNetAdmin(const WithoutNetAdmin&) = delete;
  WithoutNetAdmin& operator=(const WithoutNetAdmin&) = delete;

 private:
  static void set_effective(bool on) {
    __user_cap_header_struct header{.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
    std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> sets{};
    if (::syscall(SYS_capget, &header, sets.data()) != 0) throw std::system_error(errno, std::generic_category());
    auto& set = sets[CAP_TO_INDEX(CAP_NET_ADMIN)];
    set.effective = on ? set.effective | CAP_TO_MASK(CAP_NET_ADMIN) : set.effective & ~CAP_TO_MASK(CAP_NET_ADMIN);
    if (::syscall(SYS_capset, &header, sets.data()) != 0) throw std::system_error(errno, std::generic_category());
  }
};

// Only a name in use sends the search on. Any other failure would fail
// alike on every name, so it ends the search at once, with an error whose
// message (all the caller logs) names the interface, the step and the
// kernel's reason. Every name in use gives the all-numbers error. The caller
// puts "Failed to create TUN device: " in front, so it is not repeated here.
TEST_F(TunCreateTest, OnlyANameInUseSendsTheSearchOnAndEveryOtherFailureEndsIt) {
  const net::IpAddress addr(address_v4({10, 99, 0, 1}));
  const std::string einval = os_text(EINVAL);
  struct Case {
    const char* name;
    std::uint16_t mtu;
    int names_in_use;  // tun0 up to tun{names_in_use - 1}
    bool without_net_admin;
    std::string error;
    std::error_code code;
  };
  const Case cases[] = {
      {"MTU 0", 0, 0, false, "tun0: set MTU 0: " + einval, std::make_error_code(std::errc::invalid_argument)},
      {"MTU 67, just below the least, with tun0 in use", 67, 1, false, "tun1: set MTU 67: " + einval,
       std::make_error_code(std::errc::invalid_argument)},
      {"no right to create interfaces", 1400, 0, true, "tun0: create interface: " + os_text(EPERM),
       std::make_error_code(std::errc::operation_not_permitted)},
      {"no right, with tun0 in use", 1400, 1, true, "tun1: create interface: " + os_text(EPERM),
       std::make_error_code(std::errc::operation_not_permitted)},
      {"every name in use", 1400, 100, false,
       "all interface numbers 0-99 are in use or unavailable (last: create interface: " + os_text(EBUSY) + ")",
       make_error_code(TunErrc::name_taken)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const NamesInUse in_use(c.names_in_use);
    std::optional<WithoutNetAdmin> unprivileged;
    if (c.without_net_admin) unprivileged.emplace();
    cap.clear();
    const std::size_t fds = vantrel::testing::open_fds().size();
    auto dev = create_tun_device(addr, c.mtu);
    unprivileged.reset();
    ASSERT_FALSE(dev);
    EXPECT_EQ(vantrel::testing::open_fds().size(), fds) << "every failed attempt closes what it opened";
    EXPECT_EQ(dev.error().full(), c.error);
    EXPECT_EQ(dev.error().code(), c.code) << dev.error().code().message();
    std::vector<std::string> expected;
    for (int n = 0; n < c.names_in_use; ++n) {
      expected.push_back(
          fmt::format("Failed to create tun{}: create interface: {}, trying next...", n, os_text(EBUSY)));
    }
    EXPECT_EQ(lines(log::Level::Debug), expected);
    EXPECT_EQ(cap.messages(std::nullopt, kTarget).size(), expected.size()) << "no other event";
    EXPECT_EQ(test::tun_interfaces().size(), static_cast<std::size_t>(c.names_in_use)) << "nothing was left behind";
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
