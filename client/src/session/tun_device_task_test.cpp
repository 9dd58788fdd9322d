#include "client/src/session/tun_device_task.hpp"

#include <gtest/gtest.h>

#include "common/block_on.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "common/select.hpp"
#include "platform/src/tun/test/fake_tun.hpp"

namespace vantrel::client {
namespace {

using namespace std::chrono_literals;

asio::awaitable<std::optional<IpPacket>> next_within(Receiver<IpPacket>& rx) {
  Deadline deadline(co_await asio::this_coro::executor, 5s);
  if (co_await select(rx, deadline) == 1) co_return std::nullopt;
  auto item = rx.try_receive();
  if (!item) co_return std::nullopt;
  co_return std::move(*item);
}

asio::awaitable<bool> ends_within(JoinHandle<Unit>& task) {
  Deadline deadline(co_await asio::this_coro::executor, 5s);
  co_return co_await select(task, deadline) == 0;
}

// The task carries packets both ways until reading the interface ends.
TEST(TunDeviceTask, PumpsBothWaysUntilTheInterfaceCloses) {
  log::Capture cap;
  Runtime rt(2);
  platform::FakeTun fake = platform::make_fake_tun();
  auto [inbound_tx, inbound_rx] = channel<IpPacket>(1024);
  auto [outbound_tx, outbound_rx] = channel<IpPacket>(1024);
  auto task = spawn(rt.strand(), tun_device_task(std::move(fake.device), std::move(inbound_rx), std::move(outbound_tx)));

  const IpPacket from_host = Bytes::copy_of("\x45 read from the interface");
  const IpPacket to_host = Bytes::copy_of("\x45 written to the interface");
  ASSERT_TRUE(fake.reads.try_send(from_host));
  ASSERT_TRUE(inbound_tx.try_send(to_host));
  EXPECT_EQ(block_on(next_within(outbound_rx)), std::optional(from_host));
  EXPECT_EQ(block_on(next_within(fake.written)), std::optional(to_host));

  fake.reads.reset();
  EXPECT_TRUE(block_on(ends_within(task)));
  EXPECT_TRUE(cap.contains("TUN reader task exited"));
}

}  // namespace
}  // namespace vantrel::client
