/*
 * Runs tun_device_task against a fake TUN device with one packet in each direction. It then ends
 * the fake's reads and checks that the task finishes and logs its exit.
 */
#include "client/src/session/tun_device_task.hpp"

#include <gtest/gtest.h>

#include "common/runtime.hpp"
#include "common/test/log_capture.hpp"
#include "platform/src/tun/test/fake_tun.hpp"
#include "tests/support/wait.hpp"

namespace vantrel::client {
namespace {

using namespace std::chrono_literals;
using testing::ends_within;
using testing::receive_within;

// The task carries packets both ways until reading the interface ends.
TEST(TunDeviceTask, PumpsBothWaysUntilTheInterfaceCloses) {
  log::Capture cap;
  Runtime rt(2);
  platform::FakeTun fake = platform::make_fake_tun();
  auto [inbound_tx, inbound_rx] = channel<IpPacket>(1024);
  auto [outbound_tx, outbound_rx] = channel<IpPacket>(1024);
  auto task =
      spawn(rt.strand(), tun_device_task(std::move(fake.device), std::move(inbound_rx), std::move(outbound_tx)));

  const IpPacket from_host = Bytes::copy_of("\x45 read from the interface");
  const IpPacket to_host = Bytes::copy_of("\x45 written to the interface");
  // A packet read from the fake interface must come out on outbound_tx, and a packet sent on
  // inbound_tx must appear in fake.written.
  ASSERT_TRUE(fake.reads.try_send(from_host));
  ASSERT_TRUE(inbound_tx.try_send(to_host));
  EXPECT_EQ(receive_within(outbound_rx), std::optional(from_host));
  EXPECT_EQ(receive_within(fake.written), std::optional(to_host));

  // Resetting fake.reads ends reading the interface, which should end the pump and so the task.
  fake.reads.reset();
  EXPECT_TRUE(ends_within(task));
  EXPECT_TRUE(cap.contains("TUN reader task exited"));
}

}  // namespace
}  // namespace vantrel::client
