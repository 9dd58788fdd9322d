// The writer behind the log: lines reach their descriptor from a thread of
// the writer's own, so that no thread that logs (the session, the traffic,
// the stop signals) ever waits for whoever reads the output.
//
// Each event is queued with its own timestamp and formatted on the writer's
// thread. When the reader does not keep up (a paused pager, a stuck log
// collector, a pipe nobody reads), the queue overruns: the oldest queued
// lines are dropped and counted, and once the descriptor takes a line again
// one more line says how many were dropped, in their place. A write that
// fails loses its line, counted alike; the failure goes to the note
// descriptor (stderr) once when it starts, not once per line, so a reader
// that went away is reported once.
//
// The descriptor stays blocking: O_NONBLOCK would change the open file
// description a standard output shares with its parent (a shell's
// terminal). A write that never returns holds up the writer's thread alone,
// and the process ends without waiting for it (drain has a limit).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/log.hpp"

namespace vantrel::log {

class LineWriter {
 public:
  // Lines the queue holds while the descriptor takes none: many times what
  // the log writes in a heartbeat's interval.
  static constexpr std::size_t kQueueLines = 1024;

  // Starts the writer's thread, which writes to `fd` and notes failures on
  // `note_fd`; neither is owned. Fails when the thread cannot be started.
  static Result<std::unique_ptr<LineWriter>> start(int fd, int note_fd, bool colour,
                                                   std::size_t queue_lines = kQueueLines);
  // Joins the thread, after the lines still queued: only once the
  // descriptor takes lines or fails. The process's own writer is never
  // destroyed, so its exit never waits for the reader.
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Queues one line, timestamped now; never waits for the descriptor. Any
  // thread.
  void post(Level level, std::string_view target, std::string_view message);

  // Waits up to `limit` until every line posted so far has been written or
  // dropped; false when the limit came first. Async-signal-safe (atomics,
  // clock_gettime and nanosleep only): a shutdown signal's handler calls it
  // before _exit. It must not run on the writer's thread, which blocks every
  // signal for that reason.
  bool drain(std::chrono::milliseconds limit) const;

 private:
  struct State;
  explicit LineWriter(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
};

// The line that stands for `n` lines dropped, without its timestamp and
// level (WARN, target vantrel).
std::string dropped_lines_message(std::size_t n);

}  // namespace vantrel::log
