// Runs a task on the current runtime and blocks the calling (non-worker)
// thread until it ends: for process entry and tests.
#pragma once

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/runtime.hpp"

namespace vantrel {

template <class T>
T block_on(asio::awaitable<T> task) {
  return asio::co_spawn(Runtime::current().strand(), std::move(task), asio::use_future).get();
}

}  // namespace vantrel
