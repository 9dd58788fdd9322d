#include "cli/src/main/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/log.hpp"

namespace vantrel::cli {
namespace {

constexpr log::Target kLog("vantrel");
// A holder writes its pid right after taking the lock: a reader that comes
// in between waits this long for it.
constexpr auto kPidWait = std::chrono::seconds(1);
constexpr auto kPidPoll = std::chrono::milliseconds(10);
// How often the file may be swapped under a taker by holders that end.
constexpr int kTakeAttempts = 100;

std::unexpected<InstanceLock::Failure> failed(const std::string& step, int err) {
  return std::unexpected(InstanceLock::Failure{false, Error::from_errno(err).context(step)});
}

// The pid in the lock file `fd`, once its holder has written it.
std::optional<long> holder_pid(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + kPidWait;
  for (;;) {
    char buf[32] = {};
    const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    long pid = 0;
    if (n > 0) {
      const auto [end, ec] = std::from_chars(buf, buf + n, pid);
      if (ec == std::errc() && end < buf + n && *end == '\n' && pid > 0) return pid;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(kPidPoll);
  }
}

Error held_by(std::optional<long> pid) {
  if (!pid) return Error("Another vantrel-cli is already running in this network namespace");
  return Error(fmt::format("Another vantrel-cli (pid {}) is already running in this network namespace", *pid));
}

// Whether `fd` is still the file at `path`: an ending holder removes it.
bool still_at(int fd, const std::string& path) {
  struct stat open_file{};
  struct stat at_path{};
  return ::fstat(fd, &open_file) == 0 && ::stat(path.c_str(), &at_path) == 0 && open_file.st_dev == at_path.st_dev &&
         open_file.st_ino == at_path.st_ino;
}

void warn_no_lock(const std::string& reason) {
  kLog.warn(
      "No instance lock ({}) — a second vantrel-cli in this network namespace goes unnoticed, and what a killed run "
      "left is not removed",
      reason);
}

std::optional<InstanceLock>& held_lock() {
  static std::optional<InstanceLock> lock;
  return lock;
}

}  // namespace

std::expected<InstanceLock, InstanceLock::Failure> InstanceLock::take(const std::string& dir, std::uint64_t netns) {
  const std::string path = fmt::format("{}/netns-{}.lock", dir, netns);
  for (int attempt = 0; attempt < kTakeAttempts; ++attempt) {
    if (::mkdir(dir.c_str(), 0755) == 0) {
      (void)::chmod(dir.c_str(), 0755);  // whatever the umask
    } else if (const int err = errno; err != EEXIST) {
      return failed("create " + dir, err);
    }
    // Close-on-exec: a child that outlives the run must not hold the lock.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
      const int err = errno;
      // The last holder of another namespace removed the directory between
      // the two calls.
      if (err == ENOENT) continue;
      return failed("open " + path, err);
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      if (err != EWOULDBLOCK) {
        ::close(fd);
        return failed("lock " + path, err);
      }
      Error error = held_by(holder_pid(fd));
      ::close(fd);
      return std::unexpected(Failure{true, std::move(error)});
    }
    if (!still_at(fd, path)) {
      ::close(fd);
      continue;
    }
    InstanceLock lock(fd, path);
    (void)::fchmod(fd, 0644);
    const std::string pid = fmt::format("{}\n", ::getpid());
    if (::ftruncate(fd, 0) != 0) {
      const int err = errno;
      return failed("write " + path, err);
    }
    if (const ssize_t n = ::pwrite(fd, pid.data(), pid.size(), 0); n != static_cast<ssize_t>(pid.size())) {
      const int err = n < 0 ? errno : EIO;
      return failed("write " + path, err);
    }
    return lock;
  }
  return std::unexpected(Failure{false, Error("lock " + path + ": the file keeps being replaced")});
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

InstanceLock::~InstanceLock() {
  if (fd_ < 0) return;
  ::unlink(path_.c_str());
  ::close(fd_);
  // Nothing left behind by a clean run: the directory goes with the last
  // lock in it (others' files keep it, and a taker racing this retries).
  (void)::rmdir(path_.substr(0, path_.rfind('/')).c_str());
}

Result<std::uint64_t> network_namespace_id() {
  struct stat st{};
  if (::stat("/proc/self/ns/net", &st) != 0) {
    return std::unexpected(Error::from_errno(errno).context("stat /proc/self/ns/net"));
  }
  return static_cast<std::uint64_t>(st.st_ino);
}

Result<std::optional<InstanceLock>> take_instance_lock(const std::vector<std::string>& dirs, std::uint64_t netns) {
  std::vector<std::string> reasons;
  for (const std::string& dir : dirs) {
    auto lock = InstanceLock::take(dir, netns);
    if (lock) return std::optional<InstanceLock>(std::move(*lock));
    if (lock.error().held) return std::unexpected(std::move(lock.error().error));
    reasons.push_back(lock.error().error.full());
  }
  warn_no_lock(fmt::format("{}", fmt::join(reasons, "; ")));
  return std::optional<InstanceLock>();
}

Result<bool> hold_instance_lock() {
  auto netns = network_namespace_id();
  if (!netns) {
    warn_no_lock(netns.error().full());
    return false;
  }
  std::vector<std::string> dirs = {"/run/vantrel-cli"};
  if (const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR"); runtime_dir != nullptr && *runtime_dir != '\0') {
    dirs.push_back(std::string(runtime_dir) + "/vantrel-cli");
  }
  auto lock = take_instance_lock(dirs, *netns);
  if (!lock) return std::unexpected(std::move(lock.error()));
  if (!*lock) return false;
  held_lock().emplace(std::move(**lock));
  return true;
}

void release_instance_lock() { held_lock().reset(); }

}  // namespace vantrel::cli
