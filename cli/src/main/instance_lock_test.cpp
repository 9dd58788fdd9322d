// The instance lock in a directory of the test's own: a second taker is
// refused with the holder's pid, the file goes with a clean end, and a file
// a killed holder left is taken over. flock(2) locks belong to open files,
// so two takes in one process meet as two processes would.
#include "cli/src/main/instance_lock.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/test/log_capture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

namespace vantrel::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string refused_by(long pid) {
  return "Another vantrel-cli (pid " + std::to_string(pid) + ") is already running in this network namespace";
}

class InstanceLockTest : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kNetns = 4026531840;

  testing::TempDir tmp;
  const std::string dir = tmp.file("vantrel-cli");
  const std::string path = dir + "/netns-4026531840.lock";
};

TEST_F(InstanceLockTest, TheHolderWritesItsPidAndASecondTakerIsRefusedWithIt) {
  const mode_t umask_before = ::umask(077);
  auto first = InstanceLock::take(dir, kNetns);
  ::umask(umask_before);
  ASSERT_TRUE(first) << first.error().error.full();
  EXPECT_EQ(first->path(), path);
  EXPECT_EQ(read_all(path), std::to_string(::getpid()) + "\n");
  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u) << "whatever the umask";
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  auto second = InstanceLock::take(dir, kNetns);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().held);
  EXPECT_EQ(second.error().error.full(), refused_by(::getpid()));

  // Another namespace has a lock of its own.
  auto elsewhere = InstanceLock::take(dir, kNetns + 1);
  ASSERT_TRUE(elsewhere) << elsewhere.error().error.full();
}

TEST_F(InstanceLockTest, TheMessageNamesThePidInTheFile) {
  auto held = InstanceLock::take(dir, kNetns);
  ASSERT_TRUE(held);
  struct Case {
    const char* name;
    std::string content;
    std::string message;
  };
  const Case cases[] = {
      {"a pid", "4321\n", refused_by(4321)},
      // Not yet written by a holder that has only just taken the lock.
      {"nothing", "", "Another vantrel-cli is already running in this network namespace"},
      {"not a pid", "x\n", "Another vantrel-cli is already running in this network namespace"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.content;
    auto second = InstanceLock::take(dir, kNetns);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().error.full(), c.message);
  }
}

TEST_F(InstanceLockTest, ACleanEndRemovesTheFileAndTheNextTakerGetsIt) {
  {
    auto first = InstanceLock::take(dir, kNetns);
    ASSERT_TRUE(first);
    auto moved = std::move(*first);  // only the last owner lets go
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(dir)) << "the last lock takes its directory along";
  auto next = InstanceLock::take(dir, kNetns);
  ASSERT_TRUE(next) << next.error().error.full();
  EXPECT_EQ(read_all(path), std::to_string(::getpid()) + "\n");
  {
    auto elsewhere = InstanceLock::take(dir, kNetns + 1);
    ASSERT_TRUE(elsewhere) << elsewhere.error().error.full();
  }
  EXPECT_TRUE(fs::exists(path)) << "another namespace's lock keeps the directory";
}

TEST_F(InstanceLockTest, AFileAKilledHolderLeftIsTakenOver) {
  // A child takes the lock and is killed: the kernel lets go of the lock,
  // the file with the child's pid stays.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto lock = InstanceLock::take(dir, kNetns);
    if (!lock) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  ASSERT_TRUE(testing::eventually([&] { return read_all(path) == std::to_string(child) + "\n"; }, 10s));
  auto while_alive = InstanceLock::take(dir, kNetns);
  ASSERT_FALSE(while_alive);
  EXPECT_EQ(while_alive.error().error.full(), refused_by(child));
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);

  auto lock = InstanceLock::take(dir, kNetns);
  ASSERT_TRUE(lock) << lock.error().error.full();
  EXPECT_EQ(read_all(path), std::to_string(::getpid()) + "\n");
}

TEST_F(InstanceLockTest, TheFirstDirectoryThatTakesItHoldsIt) {
  const std::string file = tmp.write("a-file", "");
  struct Case {
    const char* name;
    std::vector<std::string> dirs;
    std::optional<std::string> held_in;
    std::string warned;  // the reasons in the warning, when none holds it
  };
  const std::vector<Case> cases = {
      {"the first", {dir, tmp.file("other")}, dir, ""},
      {"past one under a regular file", {file + "/vantrel-cli", dir}, dir, ""},
      {"none",
       {file + "/vantrel-cli"},
       std::nullopt,
       "No instance lock (create " + file +
           "/vantrel-cli: Not a directory) — a second vantrel-cli in this network namespace goes unnoticed, and what "
           "a killed run left is not removed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::Capture cap;
    auto lock = take_instance_lock(c.dirs, kNetns);
    ASSERT_TRUE(lock) << lock.error().full();
    EXPECT_EQ(lock->has_value(), c.held_in.has_value());
    if (*lock) {
      EXPECT_EQ((*lock)->path(), *c.held_in + "/netns-4026531840.lock");
    }
    if (c.held_in) {
      EXPECT_TRUE(cap.messages().empty());
    } else {
      EXPECT_EQ(cap.messages(log::Level::Warn, "vantrel"), std::vector{c.warned});
    }
  }
  // Held elsewhere, the lock is an error; the next directory is not tried.
  auto held = InstanceLock::take(dir, kNetns);
  ASSERT_TRUE(held);
  auto second = take_instance_lock({dir, tmp.file("other")}, kNetns);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().full(), refused_by(::getpid()));
  EXPECT_FALSE(fs::exists(tmp.file("other")));
}

TEST(NetworkNamespaceId, IsTheInodeOfTheNamespaceFile) {
  struct stat st{};
  ASSERT_EQ(::stat("/proc/self/ns/net", &st), 0);
  auto id = network_namespace_id();
  ASSERT_TRUE(id) << id.error().full();
  EXPECT_EQ(*id, st.st_ino);
}

}  // namespace
}  // namespace vantrel::cli
