#include "common/channel.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <set>
#include <vector>

#include "common/async_mutex.hpp"
#include "common/block_on.hpp"
#include "common/runtime.hpp"
#include "common/select.hpp"
#include "tests/support/wait.hpp"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

class ChannelTest : public ::testing::Test {
 protected:
  Runtime rt{4};
};

// Sets its flag when destroyed: shows that a task's frame was unwound.
struct Flag {
  std::atomic<bool>* f;
  ~Flag() { f->store(true); }
};

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

TEST_F(ChannelTest, ReceiverDrainsQueuedItemsAfterLastSenderDrops) {
  auto [tx, rx] = channel<int>(4);
  auto tx2 = tx;
  ASSERT_TRUE(tx.try_send(1));
  ASSERT_TRUE(tx2.try_send(2));
  tx.reset();
  EXPECT_FALSE(rx.closed()) << "one sender is still alive";
  ASSERT_TRUE(tx2.try_send(3));
  tx2.reset();
  auto got = block_on([](Receiver<int> rx) -> asio::awaitable<std::vector<int>> {
    std::vector<int> v;
    while (auto x = co_await rx.receive()) v.push_back(*x);
    co_return v;
  }(std::move(rx)));
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
}

TEST_F(ChannelTest, TrySendReportsFullAndClosed) {
  auto [tx, rx] = channel<int>(1);
  EXPECT_TRUE(tx.try_send(1));
  EXPECT_EQ(tx.try_send(2).error(), TrySendError::Full);
  rx.reset();
  EXPECT_EQ(tx.try_send(3).error(), TrySendError::Closed);
  EXPECT_FALSE(block_on(tx.send(4)));
}

TEST_F(ChannelTest, SendWaitsForRoomAndFailsWhenReceiverGoes) {
  auto [tx, rx] = channel<int>(1);
  ASSERT_TRUE(tx.try_send(1));
  auto first = spawn(rt.strand(), tx.send(2));
  EXPECT_FALSE(testing::ends_within(first, 50ms)) << "send must wait while the channel is full";
  EXPECT_EQ(rx.try_receive().value(), 1);
  EXPECT_EQ(block_on(first.join()), std::optional<bool>(true));
  EXPECT_EQ(rx.try_receive().value(), 2);

  ASSERT_TRUE(tx.try_send(3));
  auto blocked = spawn(rt.strand(), tx.send(4));
  ASSERT_FALSE(testing::ends_within(blocked, 20ms));
  rx.reset();
  EXPECT_EQ(block_on(blocked.join()), std::optional<bool>(false));
}

TEST_F(ChannelTest, ClosedOnlyAfterDrain) {
  auto [tx, rx] = channel<int>(2);
  ASSERT_TRUE(tx.try_send(7));
  tx.reset();
  EXPECT_TRUE(rx.ready());
  EXPECT_FALSE(rx.closed());
  EXPECT_EQ(rx.try_receive().value(), 7);
  EXPECT_EQ(rx.try_receive().error(), TryRecvError::Closed);
}

constexpr int kPerChannel = 500;
using Seen = std::array<std::vector<int>, 3>;

// Three channels of the given capacities, each fed 0, 1, ... by a producer
// on a strand of its own.
std::array<Receiver<int>, 3> fed_channels(Runtime& rt, std::array<std::size_t, 3> capacity) {
  auto produce = [](Sender<int> tx) -> asio::awaitable<void> {
    for (int i = 0; i < kPerChannel; ++i) co_await tx.send(i);
  };
  auto [a_tx, a_rx] = channel<int>(capacity[0]);
  auto [b_tx, b_rx] = channel<int>(capacity[1]);
  auto [c_tx, c_rx] = channel<int>(capacity[2]);
  spawn(rt.strand(), produce(std::move(a_tx)));
  spawn(rt.strand(), produce(std::move(b_tx)));
  spawn(rt.strand(), produce(std::move(c_tx)));
  return {std::move(a_rx), std::move(b_rx), std::move(c_rx)};
}

void expect_each_once_in_order(const Seen& seen, int round) {
  for (const auto& s : seen) {
    ASSERT_EQ(s.size(), std::size_t(kPerChannel)) << "round " << round;
    for (int i = 0; i < kPerChannel; ++i) ASSERT_EQ(s[i], i) << "round " << round;
  }
}

// Several producers on their own strands feed three channels while one
// consumer selects over them: every item arrives exactly once and each
// channel's items arrive in order.
TEST_F(ChannelTest, SelectLosesNoItemUnderConcurrentProducers) {
  for (int round = 0; round < 20; ++round) {
    auto rx = fed_channels(rt, {3, 1, 8});
    const Seen got = block_on([](std::array<Receiver<int>, 3>& rx) -> asio::awaitable<Seen> {
      Seen seen;
      int open = 3;
      std::array<bool, 3> done{};
      while (open > 0) {
        // Closed receivers drop out of the wait.
        std::size_t k = co_await select(ItemsOf<int>{rx[0]}, ItemsOf<int>{rx[1]}, ItemsOf<int>{rx[2]},
                                        Deadline(co_await asio::this_coro::executor, 5ms));
        if (k == 3) {
          for (int i = 0; i < 3; ++i) {
            if (!done[i] && rx[i].closed()) done[i] = true, --open;
          }
          continue;
        }
        seen[k].push_back(rx[k].try_receive().value());
      }
      co_return seen;
    }(rx));
    expect_each_once_in_order(got, round);
  }
}

// The same over channels alone, the wait that parks one arm per channel:
// producers on other threads wake it while it parks and while it takes the
// other arms off; every item arrives once and in order.
TEST_F(ChannelTest, SelectOverChannelsAloneLosesNoItem) {
  for (int round = 0; round < 20; ++round) {
    auto rx = fed_channels(rt, {1, 2, 5});
    const Seen got = block_on([](std::array<Receiver<int>, 3>& rx) -> asio::awaitable<Seen> {
      Seen seen;
      for (int left = 3 * kPerChannel; left > 0; --left) {
        const std::size_t k = co_await select(ItemsOf<int>{rx[0]}, ItemsOf<int>{rx[1]}, ItemsOf<int>{rx[2]});
        seen[k].push_back(rx[k].try_receive().value());
      }
      co_return seen;
    }(rx));
    expect_each_once_in_order(got, round);
  }
}

// A task aborted while parked on several channels unwinds; the channels keep
// no trace of its wait: items sent afterwards reach the next receiver, and
// waking the abandoned arms harms nothing.
TEST_F(ChannelTest, AbortedSelectOverChannelsLeavesNothingParked) {
  auto [a_tx, a_rx] = channel<int>(1);
  auto [b_tx, b_rx] = channel<int>(1);
  auto [started_tx, started_rx] = channel<Unit>(1);
  std::atomic<bool> unwound{false};
  auto task = spawn(rt.strand(),
                    [](Receiver<int>& a, Receiver<int>& b, Sender<Unit> started,
                       std::atomic<bool>* f) -> asio::awaitable<std::size_t> {
                      Flag flag{f};
                      (void)started.try_send(Unit{});
                      co_return co_await select(a, ItemsOf<int>{b});
                    }(a_rx, b_rx, std::move(started_tx), &unwound));
  ASSERT_TRUE(testing::receive_within(started_rx));
  task.abort();
  ASSERT_TRUE(testing::ends_within(task)) << "the abort reaches a task parked on channels alone";
  EXPECT_EQ(block_on(task.join()), std::nullopt);
  EXPECT_TRUE(unwound.load());
  ASSERT_TRUE(a_tx.try_send(1));
  ASSERT_TRUE(b_tx.try_send(2));
  EXPECT_EQ(block_on(a_rx.receive()), std::optional<int>(1));
  EXPECT_EQ(block_on(b_rx.receive()), std::optional<int>(2));
  a_tx.reset();
  EXPECT_EQ(block_on(a_rx.receive()), std::nullopt);
}

// When both sources are ready at once, both get chosen over many waits.
TEST_F(ChannelTest, SelectChoosesAmongReadySourcesAtRandom) {
  auto [a_tx, a_rx] = channel<int>(1);
  auto [b_tx, b_rx] = channel<int>(1);
  ASSERT_TRUE(a_tx.try_send(1));
  ASSERT_TRUE(b_tx.try_send(2));
  std::array<int, 2> chosen{};
  for (int i = 0; i < 200; ++i) chosen[block_on(select(a_rx, b_rx))]++;
  EXPECT_GT(chosen[0], 20);
  EXPECT_GT(chosen[1], 20);
  EXPECT_TRUE(a_rx.has_item());
  EXPECT_TRUE(b_rx.has_item()) << "selecting consumes nothing";
}

TEST_F(ChannelTest, AbandonedWaitDoesNotEatTheNextItem) {
  auto [tx, rx] = channel<int>(1);
  auto k = block_on([](Receiver<int>& rx) -> asio::awaitable<std::size_t> {
    co_return co_await select(rx, Deadline(co_await asio::this_coro::executor, 10ms));
  }(rx));
  EXPECT_EQ(k, 1u);
  ASSERT_TRUE(tx.try_send(5));
  EXPECT_EQ(block_on(rx.receive()), std::optional<int>(5));
}

TEST_F(ChannelTest, IntervalTakesFirstTickAtCreationAndCatchesUp) {
  auto ticks = block_on([]() -> asio::awaitable<std::vector<long>> {
    Interval iv(co_await asio::this_coro::executor, 100ms);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(iv.ready());
    co_await iv.tick();
    std::vector<long> at{
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()};
    // Three more ticks fall due meanwhile; the fourth is 50 ms away, room
    // for a loaded machine.
    co_await sleep_for(350ms);
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(iv.ready());
      co_await iv.tick();
    }
    EXPECT_FALSE(iv.ready());
    co_return at;
  }());
  EXPECT_GE(ticks[0], 99);
}

TEST_F(ChannelTest, AsyncMutexExcludes) {
  AsyncMutex mu;
  int inside = 0, max_inside = 0, total = 0;
  std::vector<JoinHandle<Unit>> tasks;
  for (int i = 0; i < 8; ++i) {
    tasks.push_back(
        spawn(rt.strand(), [](AsyncMutex& mu, int& inside, int& max_inside, int& total) -> asio::awaitable<void> {
          for (int j = 0; j < 50; ++j) {
            auto g = co_await mu.lock();
            max_inside = std::max(max_inside, ++inside);
            co_await sleep_for(0ms);
            --inside;
            ++total;
          }
        }(mu, inside, max_inside, total)));
  }
  for (auto& t : tasks) block_on(t.join());
  EXPECT_EQ(max_inside, 1);
  EXPECT_EQ(total, 400);
}

TEST_F(ChannelTest, AbortedTaskUnwindsAndJoinsEmpty) {
  auto [tx, rx] = channel<int>(1);
  auto [started_tx, started_rx] = channel<Unit>(1);
  std::atomic<bool> unwound{false};
  auto task =
      spawn(rt.strand(), [](Receiver<int> rx, Sender<Unit> started, std::atomic<bool>* f) -> asio::awaitable<int> {
        Flag flag{f};
        (void)started.try_send(Unit{});
        auto v = co_await rx.receive();
        co_return v.value_or(-1);
      }(std::move(rx), std::move(started_tx), &unwound));
  ASSERT_TRUE(testing::receive_within(started_rx));
  task.abort();
  EXPECT_EQ(block_on(task.join()), std::nullopt);
  EXPECT_TRUE(unwound.load());
  EXPECT_EQ(tx.try_send(1).error(), TrySendError::Closed) << "the aborted task released its receiver";
}

TEST(RuntimeTest, DroppingTheRuntimeDestroysParkedTasks) {
  std::atomic<bool> unwound{false};
  auto [tx, rx] = channel<int>(1);
  {
    Runtime rt(2);
    auto [started_tx, started_rx] = channel<Unit>(1);
    spawn(rt.strand(), [](Receiver<int> rx, Sender<Unit> started, std::atomic<bool>* f) -> asio::awaitable<void> {
      Flag flag{f};
      (void)started.try_send(Unit{});
      co_await rx.receive();
    }(std::move(rx), std::move(started_tx), &unwound));
    ASSERT_TRUE(testing::receive_within(started_rx));
    EXPECT_FALSE(unwound.load());
  }
  EXPECT_TRUE(unwound.load());
  EXPECT_EQ(tx.try_send(1).error(), TrySendError::Closed);
}

// A task parked in select() belongs to the runtime like any other: dropping
// the runtime destroys it, and a close that lands meanwhile (a frame of the
// same runtime dropping its sender) reaches nothing outside it.
TEST(RuntimeTest, DroppingTheRuntimeDestroysTasksParkedInSelect) {
  std::atomic<bool> unwound{false};
  {
    Runtime rt(2);
    auto [tx, rx] = channel<int>(1);
    auto [other_tx, other_rx] = channel<int>(1);
    auto [started_tx, started_rx] = channel<Unit>(1);
    auto parked = [](Receiver<int> rx, Receiver<int> other, Sender<Unit> started,
                     std::atomic<bool>* f) -> asio::awaitable<void> {
      Flag flag{f};
      (void)started.try_send(Unit{});
      co_await select(rx, ItemsOf<int>{other});
    };
    spawn(rt.strand(), parked(std::move(rx), std::move(other_rx), std::move(started_tx), &unwound));
    // Holds `tx` in a frame parked on a timer, destroyed only as the runtime
    // shuts down, which closes the channel the first task waits on.
    spawn(rt.strand(), [](Sender<int> tx) -> asio::awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await t.async_wait(asio::use_awaitable);
      (void)tx.try_send(1);
    }(std::move(tx)));
    ASSERT_TRUE(testing::receive_within(started_rx));
    EXPECT_FALSE(unwound.load());
  }
  EXPECT_TRUE(unwound.load());
}

}  // namespace
}  // namespace vantrel
