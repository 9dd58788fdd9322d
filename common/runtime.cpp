#include "common/runtime.hpp"

#include <atomic>
#include <string>

#include <boost/system/system_error.hpp>

#include "common/cancel.hpp"
#include "common/log.hpp"

namespace vantrel {
namespace {
std::atomic<Runtime*> g_current{nullptr};
constexpr log::Target kLog("vantrel::runtime");

// The exception's own text; for an error code, its message without the
// source location Asio's what() appends.
std::string exception_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& error) {
    return error.code().message();
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "unknown exception";
  }
}
}  // namespace

// With one worker, the hint lets a handler's posts go to that thread's own
// queue without waking anyone.
Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : ctx_(workers <= 1 ? 1 : BOOST_ASIO_CONCURRENCY_HINT_DEFAULT), blocking_(blocking_threads) {
  workers = std::max(1u, workers);
  guard_.emplace(ctx_.get_executor());
  threads_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { ctx_.run(); });
  g_current.store(this);
}

void Runtime::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  guard_.reset();
  ctx_.stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
  // Runs every handler that is ready (a coroutine one resumes runs on to its
  // next wait). What still waits for I/O or a timer is never resumed: the
  // context's destruction destroys it, with the coroutine frames it holds.
  ctx_.restart();
  ctx_.poll();
}

Runtime::~Runtime() {
  shutdown();
  blocking_.stop();
  blocking_.join();
  Runtime* self = this;
  g_current.compare_exchange_strong(self, nullptr);
}

Runtime& Runtime::current() { return *g_current.load(); }

void spawn_detached(asio::awaitable<void> task) {
  asio::co_spawn(Runtime::current().strand(), std::move(task),
                 [](std::exception_ptr e) { detail::report_task_exception(e); });
}

void detail::report_task_exception(const std::exception_ptr& e) {
  if (!e || is_cancellation(e)) return;
  kLog.error("Task ended by an exception: {}", exception_text(e));
}

}  // namespace vantrel
