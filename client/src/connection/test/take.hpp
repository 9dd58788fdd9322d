// Taking an item from a channel in a test thread, with a time limit.
#pragma once

#include <chrono>
#include <optional>
#include <thread>

#include "common/channel.hpp"

namespace vantrel::client::test {

// The next item of `rx`, or nullopt when none came within `timeout` (or the
// channel closed).
template <class T>
std::optional<T> take(Receiver<T>& rx, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto item = rx.try_receive()) return std::move(*item);
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace vantrel::client::test
