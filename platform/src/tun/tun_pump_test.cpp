// The device and reader tasks: on a real interface in a namespace of the
// test's own (run as root), and on the channel fake where the kernel cannot
// be made to misbehave.
#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "common/log.hpp"
#include "common/runtime.hpp"
#include "platform/src/tun/test/fake_tun.hpp"
#include "platform/src/tun/tun_device.hpp"
#include "platform/src/tun/tun_test_util.hpp"
#include "tests/support/netns.hpp"

namespace vantrel::platform {
namespace {

using test::address_v4;
using namespace std::chrono_literals;

const std::string kTarget(kTunLog.name());
const address_v4 kTunAddr({10, 99, 0, 1});
const address_v4 kPeerAddr({10, 99, 0, 2});  // routed into the interface by its /24
constexpr std::uint16_t kMtu = 1400;

std::uint16_t be16(const IpPacket& p, std::size_t at) { return static_cast<std::uint16_t>(p[at] << 8 | p[at + 1]); }

// A real interface with its device task running.
class KernelPumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dev = create_tun_device(net::IpAddress(kTunAddr), kMtu);
    ASSERT_TRUE(dev) << dev.error().full();
    cap.clear();
    auto inbound = channel<IpPacket>(1024);
    auto outbound = channel<IpPacket>(1024);
    inbound_tx = std::move(inbound.first);
    outbound_rx = std::move(outbound.second);
    task = spawn(rt.strand(), std::move(*dev).run(std::move(inbound.second), std::move(outbound.first)));
  }

  std::vector<std::string> tun_log() { return cap.messages(std::nullopt, kTarget); }

  test::OwnNetns netns;
  log::Capture cap;
  Runtime rt{2};
  Sender<IpPacket> inbound_tx;
  Receiver<IpPacket> outbound_rx;
  JoinHandle<Unit> task;
};

// The next packet from the outbound channel must be the UDP datagram the
// host sent from kTunAddr:5000 to kPeerAddr:9000 with `payload`.
void expect_host_datagram(Receiver<IpPacket>& outbound_rx, const std::vector<std::uint8_t>& payload) {
  auto p = test::receive_within(outbound_rx);
  ASSERT_TRUE(p) << "no packet for a payload of " << payload.size();
  ASSERT_EQ(p->size(), 28 + payload.size()) << "one packet of its exact length";
  EXPECT_EQ((*p)[0], 0x45);
  EXPECT_EQ(be16(*p, 2), p->size());
  EXPECT_EQ((*p)[9], 17);
  EXPECT_EQ(address_v4({(*p)[16], (*p)[17], (*p)[18], (*p)[19]}), kPeerAddr);
  EXPECT_EQ(be16(*p, 20), 5000);
  EXPECT_EQ(be16(*p, 22), 9000);
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), p->begin() + 28));
}

TEST_F(KernelPumpTest, HostPacketsComeOutInOrderEachWhole) {
  test::UdpSocket host({{kTunAddr, 5000}});
  // Up to a datagram that fills the MTU exactly.
  const std::vector<std::size_t> sizes = {0, 1, 100, kMtu - 28, 513, 2};
  for (std::size_t i = 0; i < sizes.size(); ++i) host.send_to(kPeerAddr, 9000, test::pattern(sizes[i], i));
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE(i);
    expect_host_datagram(outbound_rx, test::pattern(sizes[i], i));
  }
  EXPECT_FALSE(test::receive_within(outbound_rx, 200ms)) << "nothing else crossed the interface";
  EXPECT_EQ(tun_log(), std::vector<std::string>{"TUN device loop started"});
}

TEST_F(KernelPumpTest, InboundPacketsReachTheHostInOrder) {
  test::UdpSocket host({{kTunAddr, 7000}});
  const std::vector<std::size_t> sizes = {1, 200, kMtu - 28, 0, 64};
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    ASSERT_TRUE(inbound_tx.try_send(test::udp_packet(kPeerAddr, 6000, kTunAddr, 7000, test::pattern(sizes[i], i))));
  }
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    EXPECT_EQ(host.receive(), std::optional(test::pattern(sizes[i], i))) << i;
  }
  EXPECT_TRUE(cap.messages(log::Level::Error, kTarget).empty());
}

TEST_F(KernelPumpTest, RefusedWriteIsLoggedAndTheNextPacketGoesThrough) {
  test::UdpSocket host({{kTunAddr, 7000}});
  IpPacket good = test::udp_packet(kPeerAddr, 6000, kTunAddr, 7000, test::pattern(40, 1));
  std::vector<std::uint8_t> version5(good.begin(), good.end());
  version5[0] = 0x55;
  const std::vector<IpPacket> refused = {
      Bytes::from(std::move(version5)),
      Bytes::from(std::vector<std::uint8_t>(20, 0)),
      Bytes::from(std::vector<std::uint8_t>{0xf0}),
  };
  for (std::size_t i = 0; i < refused.size(); ++i) {
    SCOPED_TRACE(i);
    auto next = test::pattern(10 + i, i);
    ASSERT_TRUE(inbound_tx.try_send(refused[i]));
    ASSERT_TRUE(inbound_tx.try_send(test::udp_packet(kPeerAddr, 6000, kTunAddr, 7000, next)));
    EXPECT_EQ(host.receive(), std::optional(next));
  }
  const std::string line = "TUN write error: " + std::error_code(EINVAL, std::generic_category()).message();
  EXPECT_EQ(cap.messages(log::Level::Error, kTarget), std::vector<std::string>(refused.size(), line));
  EXPECT_FALSE(task.ready());
}

// The closed channel leaves the wait instead of waking it over and over.
TEST_F(KernelPumpTest, ClosedInboundChannelKeepsForwarding) {
  inbound_tx.reset();
  test::UdpSocket host({{kTunAddr, 5000}});
  for (std::uint8_t i = 0; i < 3; ++i) {
    host.send_to(kPeerAddr, 9000, test::pattern(50, i));
    expect_host_datagram(outbound_rx, test::pattern(50, i));
  }
  const auto cpu_before = test::process_cpu_time();
  std::this_thread::sleep_for(500ms);
  EXPECT_LT(test::process_cpu_time() - cpu_before, 100ms) << "the idle device task spins";
  EXPECT_FALSE(task.ready());
  EXPECT_EQ(tun_log(), std::vector<std::string>{"TUN device loop started"});
}

// The device task ends at the first packet it cannot forward and so releases
// the write half; the reader ends at its following send and releases the read
// half, which removes the interface.
TEST_F(KernelPumpTest, GoneOutboundReceiverEndsBothTasksSilently) {
  outbound_rx.reset();
  test::UdpSocket host({{kTunAddr, 5000}});
  host.send_to(kPeerAddr, 9000, test::pattern(20, 1));
  ASSERT_TRUE(test::ends_within(task));
  EXPECT_TRUE(test::interface_info("tun0")) << "the reader still holds the interface";
  host.send_to(kPeerAddr, 9000, test::pattern(20, 2));
  EXPECT_TRUE(test::eventually([] { return !test::interface_info("tun0"); }));
  EXPECT_EQ(tun_log(), std::vector<std::string>{"TUN device loop started"});
}

// The kernel fails the pending read once the interface is deleted under it.
TEST_F(KernelPumpTest, DeletedInterfaceEndsReaderThenDeviceTask) {
  vantrel::testing::sh_ok("ip link del tun0");
  ASSERT_TRUE(test::ends_within(task));
  EXPECT_EQ(tun_log(), (std::vector<std::string>{
                           "TUN device loop started",
                           "TUN read error: " + std::error_code(EBADFD, std::generic_category()).message(),
                           "TUN reader task exited",
                       }));
}

class FakePumpTest : public ::testing::Test {
 protected:
  log::Capture cap;
  Runtime rt{2};
};

// Packets read before the end still reach the outbound channel first.
TEST_F(FakePumpTest, EndOfReadingEndsTheReaderThenTheDeviceTask) {
  struct Case {
    const char* name;
    std::optional<Error> read_error;  // none: end of file
    log::Level level;
    std::string line;
  };
  const Case cases[] = {
      {"end of file", std::nullopt, log::Level::Info, "TUN device closed"},
      {"read error", Error("device exploded"), log::Level::Error, "TUN read error: device exploded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cap.clear();
    FakeTun fake = make_fake_tun();
    auto [inbound_tx, inbound_rx] = channel<IpPacket>(8);
    auto [outbound_tx, outbound_rx] = channel<IpPacket>(8);
    const IpPacket last = test::udp_packet(kPeerAddr, 1, kTunAddr, 2, test::pattern(30, 3));
    ASSERT_TRUE(fake.reads.try_send(last));
    if (c.read_error) {
      ASSERT_TRUE(fake.reads.try_send(std::unexpected(*c.read_error)));
    } else {
      fake.reads.reset();
    }
    auto task = spawn(rt.strand(), std::move(fake.device).run(std::move(inbound_rx), std::move(outbound_tx)));
    ASSERT_TRUE(test::ends_within(task));
    EXPECT_EQ(outbound_rx.try_receive().value(), last);
    EXPECT_TRUE(outbound_rx.closed());
    auto records = cap.records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].message, "TUN device loop started");
    EXPECT_EQ(records[1].level, c.level);
    EXPECT_EQ(records[1].message, c.line);
    EXPECT_EQ(records[2].level, log::Level::Info);
    EXPECT_EQ(records[2].message, "TUN reader task exited");
    for (const auto& r : records) EXPECT_EQ(r.target, kTarget);
  }
}

// Every read gets a buffer of MTU + 100 bytes.
TEST_F(FakePumpTest, ReadBufferIsMtuPlus100) {
  FakeTun fake = make_fake_tun("tun0", 500);
  auto [inbound_tx, inbound_rx] = channel<IpPacket>(8);
  auto [outbound_tx, outbound_rx] = channel<IpPacket>(8);
  const IpPacket fits = Bytes::from(test::pattern(600, 1));
  ASSERT_TRUE(fake.reads.try_send(fits));
  ASSERT_TRUE(fake.reads.try_send(Bytes::from(test::pattern(601, 2))));
  auto task = spawn(rt.strand(), std::move(fake.device).run(std::move(inbound_rx), std::move(outbound_tx)));
  ASSERT_TRUE(test::ends_within(task));
  EXPECT_EQ(outbound_rx.try_receive().value(), fits);
  EXPECT_TRUE(cap.contains("TUN read error: " + std::error_code(EMSGSIZE, std::generic_category()).message()));
}

// While the device task waits for room on the outbound channel it drops
// nothing and writes nothing.
TEST_F(FakePumpTest, FullOutboundChannelHoldsTheDeviceTask) {
  FakeTun fake = make_fake_tun();
  auto [inbound_tx, inbound_rx] = channel<IpPacket>(8);
  auto [outbound_tx, outbound_rx] = channel<IpPacket>(1);
  std::vector<IpPacket> read;
  for (std::uint8_t i = 0; i < 4; ++i) {
    read.push_back(Bytes::from(test::pattern(40, i)));
    ASSERT_TRUE(fake.reads.try_send(read.back()));
  }
  auto task = spawn(rt.strand(), std::move(fake.device).run(std::move(inbound_rx), std::move(outbound_tx)));
  std::this_thread::sleep_for(200ms);  // the device task is now blocked on the second packet
  const IpPacket inbound = Bytes::from(test::pattern(70, 9));
  ASSERT_TRUE(inbound_tx.try_send(inbound));
  EXPECT_FALSE(test::receive_within(fake.written, 200ms)) << "no write while the outbound send waits";
  for (const IpPacket& p : read) EXPECT_EQ(test::receive_within(outbound_rx), std::optional(p));
  EXPECT_EQ(test::receive_within(fake.written), std::optional(inbound));
  EXPECT_FALSE(task.ready());
}

}  // namespace
}  // namespace vantrel::platform
