// The log writer against a pipe whose reader sleeps, has gone, or refuses
// to wait: the thread that logs never waits, and what was lost is counted
// and said once.
#include "common/log_writer.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "tests/support/wait.hpp"

namespace vantrel::log {
namespace {

using namespace std::chrono_literals;
using vantrel::testing::eventually;

class Pipe {
 public:
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    read_end = fds[0];
    write_end = fds[1];
    // One page: quick to fill.
    ::fcntl(write_end, F_SETPIPE_SZ, 4096);
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  void close_read() { close_fd(read_end); }
  void close_write() { close_fd(write_end); }

  // Fills the pipe to the last byte, so that the next write waits (or fails
  // with EAGAIN under O_NONBLOCK); how many bytes that took.
  std::size_t fill() const {
    const int flags = ::fcntl(write_end, F_GETFL);
    ::fcntl(write_end, F_SETFL, flags | O_NONBLOCK);
    std::size_t n = 0;
    while (::write(write_end, "x", 1) == 1) ++n;
    ::fcntl(write_end, F_SETFL, flags);
    return n;
  }

  // Everything until the write end is closed.
  std::string read_to_end() const {
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(read_end, buf, sizeof buf)) != 0;) {
      if (n > 0) text.append(buf, static_cast<std::size_t>(n));
      if (n < 0 && errno != EINTR) break;
    }
    return text;
  }

  int read_end = -1;
  int write_end = -1;

 private:
  static void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

std::unique_ptr<LineWriter> start_writer(const Pipe& out, const Pipe& notes, std::size_t queue_lines) {
  auto writer = LineWriter::start(out.write_end, notes.write_end, false, queue_lines);
  if (!writer) throw std::runtime_error(writer.error().full());
  return std::move(*writer);
}

// The lines of `text` without their timestamps (" INFO vantrel: line 3").
std::vector<std::string> untimed_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    lines.emplace_back(line.substr(line.find(' ') + 1));
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
  }
  return lines;
}

std::string timestamp(std::string_view line) { return std::string(line.substr(0, line.find(' '))); }

// Whether a thread of this process waits in a write to `fd`.
bool some_thread_writes_to(int fd) {
  const std::string wanted = fmt::format("{} {:#x} ", SYS_write, fd);
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "syscall");
    std::string line;
    if (std::getline(in, line) && line.starts_with(wanted)) return true;
  }
  return false;
}

// A reader that sleeps (a paused pager): the pipe is full before the first
// line, so the writer waits in its write of that line while the queue of 8
// takes the newest and drops the oldest.
TEST(LineWriter, ASleepingReaderNeverHoldsUpTheLoggerAndItsDropsAreCountedInTheirPlace) {
  constexpr int kLines = 100;
  constexpr std::size_t kQueue = 8;
  Pipe out;
  Pipe notes;
  const std::size_t filler = out.fill();
  auto writer = start_writer(out, notes, kQueue);

  writer->post(Level::Info, "vantrel", "line 0");
  ASSERT_TRUE(eventually([&] { return some_thread_writes_to(out.write_end); }, 5s));
  auto logging = std::async(std::launch::async, [&] {
    for (int i = 1; i < kLines; ++i) writer->post(Level::Info, "vantrel", fmt::format("line {}", i));
  });
  ASSERT_EQ(logging.wait_for(5s), std::future_status::ready) << "the logger waited for the reader";
  EXPECT_FALSE(writer->drain(100ms)) << "nothing can be written while the reader sleeps";
  const std::string reader_wakes =
      timestamp(format_line(std::chrono::system_clock::now(), Level::Info, "vantrel", "", false));

  std::string text;
  std::thread reader([&] { text = out.read_to_end(); });
  EXPECT_TRUE(writer->drain(5s));
  writer.reset();
  out.close_write();
  reader.join();
  notes.close_write();
  EXPECT_EQ(notes.read_to_end(), "") << "a reader that sleeps is no failure";

  ASSERT_GE(text.size(), filler);
  const std::string written = text.substr(filler);
  const std::vector<std::string> lines = untimed_lines(written);
  // The line in the blocked write, then the count of those dropped after
  // it, then the queue's newest, in order.
  ASSERT_EQ(lines.size(), 2 + kQueue) << written;
  EXPECT_EQ(lines[0], " INFO vantrel: line 0");
  const std::size_t dropped = kLines - 1 - kQueue;
  EXPECT_EQ(lines[1],
            fmt::format(" WARN vantrel: {} log lines dropped — standard output was not taking them", dropped));
  for (std::size_t i = 0; i < kQueue; ++i) {
    EXPECT_EQ(lines[2 + i], fmt::format(" INFO vantrel: line {}", kLines - kQueue + i));
  }
  // Each line keeps the time it was logged at, not the time it was written.
  std::size_t offset = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::size_t end = written.find('\n', offset);
    if (i != 1) {
      EXPECT_LT(timestamp(written.substr(offset, end - offset)), reader_wakes) << lines[i];
    }
    offset = end + 1;
  }
}

// A write that fails loses its line: the failure is noted once when it
// starts, not per line, and a count line stands for the lost lines once a
// write goes through again (never, once the reader has gone).
TEST(LineWriter, AFailingOutputIsNotedOnceAndItsLostLinesCounted) {
  struct Case {
    const char* name;
    bool reader_gone;  // else: the pipe is full and someone set O_NONBLOCK on it
    const char* note;
  };
  const Case cases[] = {
      {"the reader has gone", true, "Failed to write log line: Broken pipe\n"},
      {"a full pipe that does not wait", false, "Failed to write log line: Resource temporarily unavailable\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe out;
    Pipe notes;
    if (c.reader_gone) {
      out.close_read();
    } else {
      out.fill();
      ::fcntl(out.write_end, F_SETFL, ::fcntl(out.write_end, F_GETFL) | O_NONBLOCK);
    }
    auto writer = start_writer(out, notes, LineWriter::kQueueLines);
    for (int i = 0; i < 3; ++i) {
      writer->post(Level::Info, "vantrel", fmt::format("lost {}", i));
      // One at a time: none may be overrun in the queue instead.
      ASSERT_TRUE(writer->drain(5s));
    }

    std::string written;
    if (!c.reader_gone) {
      // The reader takes what was in the pipe; the next line goes through.
      ::fcntl(out.read_end, F_SETFL, O_NONBLOCK);
      char buf[4096];
      while (::read(out.read_end, buf, sizeof buf) > 0) {
      }
      writer->post(Level::Info, "vantrel", "through");
      ASSERT_TRUE(writer->drain(5s));
      const ssize_t n = ::read(out.read_end, buf, sizeof buf);
      written.assign(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    }
    writer.reset();
    notes.close_write();
    EXPECT_EQ(notes.read_to_end(), c.note);
    if (!c.reader_gone) {
      EXPECT_EQ(untimed_lines(written),
                (std::vector<std::string>{" WARN vantrel: 3 log lines dropped — standard output was not taking them",
                                          " INFO vantrel: through"}));
    }
  }
}

}  // namespace
}  // namespace vantrel::log
