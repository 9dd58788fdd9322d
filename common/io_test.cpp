/*
 * Tests both write_all overloads: the coroutine one against StingyStream, which caps each
 * write_some and records the bytes it took, and the descriptor one against a pipe drained by a
 * reader thread.
 */
#include "common/io.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "common/block_on.hpp"
#include "common/runtime.hpp"

namespace vantrel {
namespace {

// A stream that takes at most `limits.front()` bytes per write (the last
// limit stays), or fails with `error` once its limits are used up.
struct StingyStream {
  std::deque<std::size_t> limits;
  boost::system::error_code error;
  std::vector<std::uint8_t> taken;

  asio::awaitable<std::expected<std::size_t, boost::system::error_code>> write_some(std::span<const std::uint8_t> d) {
    // With no limits left every write fails with `error`; the "a failed write ends it" case starts
    // that way.
    if (limits.empty()) co_return std::unexpected(error);
    const std::size_t n = std::min(d.size(), limits.front());
    // The last limit is never popped, so it applies to every further write.
    if (limits.size() > 1) limits.pop_front();
    taken.insert(taken.end(), d.begin(), d.begin() + static_cast<std::ptrdiff_t>(n));
    co_return n;
  }
};

TEST(WriteAll, AStreamIsWrittenUntilEveryByteIsTakenOrAWriteFails) {
  Runtime rt;
  const std::vector<std::uint8_t> data{1, 2, 3, 4, 5, 6, 7};
  struct Case {
    const char* name;
    std::deque<std::size_t> limits;
    std::size_t taken;
    boost::system::error_code error;
  };
  const Case cases[] = {
      {"one write takes all", {100}, 7, {}},
      {"short writes are continued", {3, 1, 2}, 7, {}},
      {"a write that takes nothing fails", {4, 0}, 4, make_error_code(IoError::WriteZero)},
      {"a failed write ends it", {}, 0, asio::error::broken_pipe},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StingyStream stream{c.limits, asio::error::broken_pipe, {}};
    auto written = block_on(write_all(stream, data));
    // Success maps to an empty code so one comparison covers both outcomes.
    EXPECT_EQ(written ? boost::system::error_code{} : written.error(), c.error);
    EXPECT_EQ(stream.taken,
              std::vector<std::uint8_t>(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(c.taken)));
  }
  EXPECT_EQ(make_error_code(IoError::WriteZero).message(), "write zero");
}

// More than a pipe holds, so the writer waits for the reader in between.
TEST(WriteAll, ADescriptorGetsEveryByteAndAFailureCarriesTheErrno) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string text(1 << 20, '\0');
  // A repeating alphabet, so a lost or reordered chunk shows in the comparison.
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  std::string got;
  std::thread reader([&got, fd = fds[0]] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  });
  EXPECT_TRUE(write_all(fds[1], text));
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(got, text);

  // fds[1] is closed by now, so ::write fails and the Error's code is EBADF.
  auto closed = write_all(fds[1], "x");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().code(), std::errc::bad_file_descriptor);
}

}  // namespace
}  // namespace vantrel
