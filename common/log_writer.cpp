#include "common/log_writer.hpp"

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <spdlog/async_logger.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/details/thread_pool.h>
#include <spdlog/sinks/sink.h>

#include "common/io.hpp"

namespace vantrel::log {
namespace {

constexpr std::string_view kOwnTarget = "vantrel";

spdlog::level::level_enum to_spdlog(Level l) {
  switch (l) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
    case Level::Off: break;
  }
  return spdlog::level::off;
}

Level from_spdlog(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::trace: return Level::Trace;
    case spdlog::level::debug: return Level::Debug;
    case spdlog::level::info: return Level::Info;
    case spdlog::level::warn: return Level::Warn;
    default: return Level::Error;
  }
}

std::chrono::nanoseconds monotonic_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// A signal handler may run the drain: on this thread it would wait for
// itself.
void block_signals_on_this_thread() {
  sigset_t all;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

// Runs on the pool's one thread only, so it needs no lock of its own.
class DescriptorSink final : public spdlog::sinks::sink {
 public:
  DescriptorSink(int fd, int note_fd, bool colour, std::atomic<std::size_t>& unwritten)
      : fd_(fd), note_fd_(note_fd), colour_(colour), unwritten_(unwritten) {}

  // Before the first line is posted.
  void watch(spdlog::details::thread_pool* pool) { pool_ = pool; }

  void log(const spdlog::details::log_msg& msg) override {
    std::string line = format_line(msg.time, from_spdlog(msg.level), {msg.logger_name.data(), msg.logger_name.size()},
                                   {msg.payload.data(), msg.payload.size()}, colour_);
    line.push_back('\n');
    // The count stands where the lines were dropped: before this line, or
    // right after a line the reader kept waiting, once it reads again.
    take_overruns();
    report_dropped();
    if (write_out(line)) {
      take_overruns();
      report_dropped();
    } else {
      ++dropped_;
    }
    // Last: a drain ends only once the count line, too, is out.
    unwritten_.fetch_sub(1);
  }
  void flush() override {}
  void set_pattern(const std::string& /*pattern*/) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter> /*formatter*/) override {}

 private:
  bool write_out(std::string_view line) {
    auto written = write_all(fd_, line);
    if (written) {
      failing_ = false;
      return true;
    }
    if (!std::exchange(failing_, true)) {
      const std::string note = fmt::format("Failed to write log line: {}\n", written.error().message());
      (void)write_all(note_fd_, note);
    }
    return false;
  }

  // Lines the queue dropped since the last look: counted, and no longer
  // waited for by a drain.
  void take_overruns() {
    const std::size_t overruns = pool_->overrun_counter();
    const std::size_t fresh = overruns - overruns_seen_;
    overruns_seen_ = overruns;
    dropped_ += fresh;
    unwritten_.fetch_sub(fresh);
  }

  // One line for the lines dropped so far; a failure keeps the count for
  // the next try.
  void report_dropped() {
    if (dropped_ == 0) return;
    std::string count = format_line(std::chrono::system_clock::now(), Level::Warn, kOwnTarget,
                                    dropped_lines_message(dropped_), colour_);
    count.push_back('\n');
    if (write_out(count)) dropped_ = 0;
  }

  const int fd_;
  const int note_fd_;
  const bool colour_;
  std::atomic<std::size_t>& unwritten_;
  spdlog::details::thread_pool* pool_ = nullptr;
  std::size_t overruns_seen_ = 0;
  std::size_t dropped_ = 0;  // not yet reported in a count line
  bool failing_ = false;     // the last write failed, and that was noted
};

}  // namespace

// spdlog's async logger writes each event under its own name, one logger
// per target, so the events are posted to its thread pool directly, the
// target in the logger-name field; the logger only carries the sink there.
struct LineWriter::State {
  static_assert(std::atomic<std::size_t>::is_always_lock_free, "drain runs in signal handlers");
  // Posted and neither written nor dropped yet. A drain reads it.
  std::atomic<std::size_t> unwritten{0};
  std::shared_ptr<DescriptorSink> sink;
  std::shared_ptr<spdlog::details::thread_pool> pool;
  std::shared_ptr<spdlog::async_logger> logger;
};

Result<std::unique_ptr<LineWriter>> LineWriter::start(int fd, int note_fd, bool colour, std::size_t queue_lines) {
  auto state = std::make_unique<State>();
  state->sink = std::make_shared<DescriptorSink>(fd, note_fd, colour, state->unwritten);
  try {
    state->pool = std::make_shared<spdlog::details::thread_pool>(queue_lines, 1, block_signals_on_this_thread);
  } catch (const std::system_error& e) {
    return std::unexpected(Error::from(e.code()).context("start log writer thread"));
  }
  state->sink->watch(state->pool.get());
  // Overrun, never block: a full queue drops its oldest line instead of
  // holding up the thread that logs.
  state->logger = std::make_shared<spdlog::async_logger>("", state->sink, state->pool,
                                                         spdlog::async_overflow_policy::overrun_oldest);
  return std::unique_ptr<LineWriter>(new LineWriter(std::move(state)));
}

LineWriter::LineWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}

LineWriter::~LineWriter() {
  // The pool's destructor writes out what is queued and joins its thread.
  state_->logger.reset();
  state_->pool.reset();
}

void LineWriter::post(Level level, std::string_view target, std::string_view message) {
  const spdlog::details::log_msg msg(spdlog::source_loc{}, spdlog::string_view_t(target.data(), target.size()),
                                     to_spdlog(level), spdlog::string_view_t(message.data(), message.size()));
  // Counted before it can be written, so the count never goes below zero.
  state_->unwritten.fetch_add(1);
  auto logger = state_->logger;
  state_->pool->post_log(std::move(logger), msg, spdlog::async_overflow_policy::overrun_oldest);
}

bool LineWriter::drain(std::chrono::milliseconds limit) const {
  constexpr timespec kPause{0, 1'000'000};
  const auto until = monotonic_now() + limit;
  while (state_->unwritten.load() != 0) {
    if (monotonic_now() >= until) return false;
    ::nanosleep(&kPause, nullptr);
  }
  return true;
}

std::string dropped_lines_message(std::size_t n) {
  return fmt::format("{} log line{} dropped — standard output was not taking them", n, n == 1 ? "" : "s");
}

}  // namespace vantrel::log
