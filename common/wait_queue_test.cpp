#include "common/wait_queue.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>

namespace vantrel {
namespace {

// Three queues behind one mutex, each with its own condition.
struct Owner {
  std::mutex mu;
  std::array<WaitQueue, 3> queues;
  std::array<bool, 3> ready{};
};

// However a wait on several queues ends (one arm woken, or cancelled), its
// handler runs once and no arm stays parked on any queue: a stale arm would
// be woken, and kept alive, by every later change of its queue.
TEST(WaitAnyTest, EndsOnceAndLeavesNoArmParked) {
  struct Row {
    const char* name;
    std::optional<std::size_t> woken;  // nullopt: cancelled
  };
  const Row rows[] = {{"first arm woken", 0}, {"middle arm woken", 1}, {"last arm woken", 2}, {"cancelled", {}}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    asio::io_context io;
    auto owner = std::make_shared<Owner>();
    std::array<Arm, 3> arms;
    for (std::size_t i = 0; i < arms.size(); ++i) {
      arms[i] = {.owner = owner,
                 .mu = &owner->mu,
                 .queue = &owner->queues[i],
                 .state = &owner->ready[i],
                 .ready = [](const void* s) { return *static_cast<const bool*>(s); }};
    }
    asio::cancellation_signal cancel;
    int calls = 0;
    boost::system::error_code got;
    async_wait_any(arms, asio::bind_cancellation_slot(cancel.slot(), asio::bind_executor(io, [&](auto ec) {
                                                        ++calls;
                                                        got = ec;
                                                      })));
    io.poll();
    ASSERT_EQ(calls, 0) << "nothing was ready";

    if (row.woken) {
      wake_after(owner->mu, [&] {
        owner->ready[*row.woken] = true;
        return owner->queues[*row.woken].take_all();
      });
    } else {
      cancel.emit(asio::cancellation_type::terminal);
    }
    io.restart();  // poll() ran out of work
    io.run_for(std::chrono::seconds(2));

    EXPECT_EQ(calls, 1);
    EXPECT_EQ(got, row.woken ? boost::system::error_code{} : boost::system::error_code(asio::error::operation_aborted));
    std::lock_guard l(owner->mu);
    for (std::size_t i = 0; i < owner->queues.size(); ++i) {
      EXPECT_TRUE(owner->queues[i].take_all().empty()) << "an arm is still parked on queue " << i;
    }
  }
}

}  // namespace
}  // namespace vantrel
