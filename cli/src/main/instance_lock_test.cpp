// The instance lock in a directory of the test's own: a second taker is
// refused with the holder's pid, the file goes with a clean end, a file a
// killed holder left is taken over, what other users could reach is not
// used, and processes racing for it never hold it together. flock(2) locks
// belong to open files, so two takes in one process meet as two processes
// would.
#include "cli/src/main/instance_lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include <fmt/format.h>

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

// Every entry under `root` (links not followed) with its owner, mode and
// size.
std::vector<std::string> tree(const std::string& root) {
  std::vector<std::string> entries;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st{};
    if (::lstat(e.path().c_str(), &st) != 0) continue;
    entries.push_back(fmt::format("{} {} {:o} {}", e.path().string(), st.st_uid, st.st_mode, st.st_size));
  }
  std::ranges::sort(entries);
  return entries;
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
  EXPECT_EQ(st.st_mode & 07777, 0700u) << "whatever the umask";
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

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
       "No instance lock (open " + file +
           ": Not a directory) — a second vantrel-cli in this network namespace goes unnoticed, and what "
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

// What another local user could use to hold the lock or take it away from
// its holder is refused, with a WARN and no lock; what an older version
// left (a 0755 directory, a 0644 file) is taken and made this user's alone.
TEST_F(InstanceLockTest, OnlyADirectoryAndFileNoOtherUserCanReachHoldTheLock) {
  constexpr uid_t kOther = 65534;
  struct Case {
    const char* name;
    // Prepares <base>/vantrel-cli (and <base>/target, where a link leads).
    std::function<void(const std::string& base)> prepare;
    // The reason in the WARN, with <base> for the case's directory; nullopt:
    // taken.
    std::optional<std::string> reason;
  };
  const auto make_dir = [](const std::string& at, mode_t mode, uid_t owner = 0) {
    ASSERT_EQ(::mkdir(at.c_str(), 0700), 0) << at;
    ASSERT_EQ(::chmod(at.c_str(), mode), 0) << at;
    ASSERT_EQ(::chown(at.c_str(), owner, owner), 0) << at;
  };
  const std::string lock_name = "/vantrel-cli/netns-4026531840.lock";
  const std::string writable = " can be written by users other than its owner and root";
  const std::vector<Case> cases = {
      {"a directory another user owns", [&](const std::string& b) { make_dir(b + "/vantrel-cli", 0700, kOther); },
       "directory <base>/vantrel-cli is owned by uid 65534, not root"},
      {"a directory its group may write", [&](const std::string& b) { make_dir(b + "/vantrel-cli", 0770); },
       "directory <base>/vantrel-cli" + writable + " (mode 0770)"},
      {"a directory anyone may write, sticky", [&](const std::string& b) { make_dir(b + "/vantrel-cli", 01777); },
       "directory <base>/vantrel-cli" + writable + " (mode 1777)"},
      {"a symbolic link to a directory of root's",
       [&](const std::string& b) {
         make_dir(b + "/target", 0700);
         fs::create_directory_symlink(b + "/target", b + "/vantrel-cli");
       },
       "<base>/vantrel-cli is a symbolic link"},
      {"a regular file", [&](const std::string& b) { std::ofstream(b + "/vantrel-cli") << ""; },
       "<base>/vantrel-cli is not a directory"},
      {"in a directory another user owns",
       [&](const std::string& b) { ASSERT_EQ(::chown(b.c_str(), kOther, kOther), 0); },
       "directory <base> is owned by uid 65534, not root"},
      {"in a directory anyone may write", [&](const std::string& b) { ASSERT_EQ(::chmod(b.c_str(), 0777), 0); },
       "directory <base>" + writable + " (mode 0777)"},
      {"the lock file a symbolic link",
       [&](const std::string& b) {
         make_dir(b + "/vantrel-cli", 0700);
         std::ofstream(b + "/target") << "";
         fs::create_symlink(b + "/target", b + lock_name);
       },
       "<base>" + lock_name + " is a symbolic link"},
      {"the lock file another user's",
       [&](const std::string& b) {
         make_dir(b + "/vantrel-cli", 0700);
         std::ofstream(b + lock_name) << "";
         ASSERT_EQ(::chown((b + lock_name).c_str(), kOther, kOther), 0);
       },
       "file <base>" + lock_name + " is owned by uid 65534, not uid 0"},
      {"as an older version left them",
       [&](const std::string& b) {
         make_dir(b + "/vantrel-cli", 0755);
         std::ofstream(b + lock_name) << "123\n";
         ASSERT_EQ(::chmod((b + lock_name).c_str(), 0644), 0);
       },
       std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = tmp.file("case" + std::to_string(++n));
    ASSERT_TRUE(fs::create_directory(base));
    c.prepare(base);
    if (::testing::Test::HasFatalFailure()) return;
    const auto before = tree(base);
    log::Capture cap;

    auto lock = take_instance_lock({base + "/vantrel-cli"}, kNetns);

    ASSERT_TRUE(lock) << lock.error().full();
    EXPECT_EQ(lock->has_value(), !c.reason.has_value());
    if (c.reason) {
      std::string reason = *c.reason;
      for (auto at = reason.find("<base>"); at != std::string::npos; at = reason.find("<base>")) {
        reason.replace(at, 6, base);
      }
      EXPECT_EQ(cap.messages(log::Level::Warn, "vantrel"),
                std::vector<std::string>{"No instance lock (" + reason +
                                         ") — a second vantrel-cli in this network namespace goes unnoticed, and "
                                         "what a killed run left is not removed"});
      EXPECT_EQ(tree(base), before) << "nothing made, nothing changed, nothing followed";
    } else {
      EXPECT_TRUE(cap.messages().empty());
      struct stat st{};
      ASSERT_EQ(::stat((base + "/vantrel-cli").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0700u);
      ASSERT_EQ(::stat((base + lock_name).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      EXPECT_EQ(read_all(base + lock_name), std::to_string(::getpid()) + "\n");
    }
  }
}

// Processes that take and release the lock as fast as they can: never two
// holders at once (each holder makes a marker file that must not exist yet),
// and no failure but "held". A holder that ends removes the file and maybe
// the directory under the others, who must then try again.
TEST_F(InstanceLockTest, ProcessesTakingAndReleasingItAtOnceNeverHoldItTogether) {
  constexpr int kProcesses = 8;
  constexpr int kHolds = 100;     // each, so that the lock changes hands often
  constexpr auto kGiveUp = 240s;  // well within the test's own timeout
  const std::string marker = tmp.file("holder");
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(report[0]);
      // One line per process, shorter than PIPE_BUF: not interleaved.
      const auto say = [&](const std::string& line) {
        const std::string text = line + "\n";
        (void)!::write(report[1], text.data(), text.size());
      };
      const auto deadline = std::chrono::steady_clock::now() + kGiveUp;
      int held = 0;
      while (held < kHolds) {
        if (std::chrono::steady_clock::now() > deadline) {
          say("held it only " + std::to_string(held) + " times");
          ::_exit(1);
        }
        auto lock = InstanceLock::take(dir, kNetns);
        if (!lock && lock.error().held) continue;
        if (!lock) {
          say("failed: " + lock.error().error.full());
          ::_exit(1);
        }
        const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
          say("two holders at once");
          ::_exit(1);
        }
        ::close(fd);
        ::usleep(100);  // a holder's time with the lock
        ::unlink(marker.c_str());
        ++held;
      }
      ::_exit(0);
    }
    children.push_back(child);
  }
  ::close(report[1]);
  std::string lines;
  char buf[4096];
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0) << std::strerror(errno);
    lines.append(buf, static_cast<std::size_t>(n));
  }
  ::close(report[0]);
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
  EXPECT_EQ(lines, "");
  EXPECT_FALSE(fs::exists(dir)) << "the last holder takes the directory along";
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
