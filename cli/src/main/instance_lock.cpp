#include "cli/src/main/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <memory>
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
constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;

std::unexpected<InstanceLock::Failure> failed(const std::string& step, int err) {
  return std::unexpected(InstanceLock::Failure{false, Error::from_errno(err).context(step)});
}
std::unexpected<InstanceLock::Failure> refused(std::string reason) {
  return std::unexpected(InstanceLock::Failure{false, Error(std::move(reason))});
}

// Why `name` in `dir_fd` did not open (`err`) without following links: what
// it is when that is the reason, else the OS error.
std::unexpected<InstanceLock::Failure> not_opened(int dir_fd, const std::string& name, const std::string& path,
                                                  int err) {
  struct stat st{};
  if ((err == ELOOP || err == ENOTDIR) && ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return refused(path + " is a symbolic link");
    if (!S_ISDIR(st.st_mode) && err == ENOTDIR) return refused(path + " is not a directory");
  }
  return failed("open " + path, err);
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

// Whether `fd` is still the file `name` in `dir_fd`: an ending holder
// removes it.
bool still_at(int fd, int dir_fd, const std::string& name) {
  struct stat open_file{};
  struct stat at_path{};
  return ::fstat(fd, &open_file) == 0 && ::fstatat(dir_fd, name.c_str(), &at_path, AT_SYMLINK_NOFOLLOW) == 0 &&
         open_file.st_dev == at_path.st_dev && open_file.st_ino == at_path.st_ino;
}

// The lock's directory: a safe path (only root and this user own and may
// write its steps), and the directory itself this user's alone.
std::optional<std::string> unsafe_lock_dir(const std::vector<PathStep>& steps, uid_t euid) {
  if (auto reason = unsafe_path_reason(steps, euid, Owners::RootOrSelf)) return reason;
  const PathStep& dir = steps.back();
  if (dir.owner != euid) return fmt::format("directory {} is owned by uid {}, not uid {}", dir.path, dir.owner, euid);
  return std::nullopt;
}

void warn_no_lock(const std::string& reason) {
  kLog.warn(
      "No instance lock ({}) — a second vantrel-cli in this network namespace goes unnoticed, and what a killed run "
      "left is not removed",
      reason);
}

// A descriptor, or nullopt when the last lock's holder took the directory
// along in between: the taker tries again.
using Attempt = std::expected<std::optional<Fd>, InstanceLock::Failure>;

// The lock's directory `name` in `parent`, made when missing, checked and
// made 0700.
Attempt open_lock_dir(const OpenedDirectory& parent, const std::string& name, const std::string& path, uid_t euid) {
  if (::mkdirat(parent.fd.get(), name.c_str(), kDirMode) != 0 && errno != EEXIST)
    return failed("create " + path, errno);
  Fd fd(::openat(parent.fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd && errno == ENOENT) return std::nullopt;
  if (!fd) return not_opened(parent.fd.get(), name, path, errno);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return failed("stat " + path, errno);
  std::vector<PathStep> steps = parent.steps;
  steps.push_back(path_step(path, st));
  if (auto reason = unsafe_lock_dir(steps, euid)) return refused(std::move(*reason));
  // Whatever the umask, and also a directory an older version made 0755.
  if ((st.st_mode & 07777) != kDirMode && ::fchmod(fd.get(), kDirMode) != 0) return failed("chmod " + path, errno);
  return fd;
}

// The lock file `name` in `dir_fd`, made when missing, checked and made
// 0600 (an older version made it 0644).
Attempt open_lock_file(int dir_fd, const std::string& name, const std::string& path, uid_t euid) {
  // Close-on-exec: a child that outlives the run must not hold the lock.
  Fd fd(::openat(dir_fd, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kFileMode));
  if (!fd && errno == ENOENT) return std::nullopt;
  if (!fd) return not_opened(dir_fd, name, path, errno);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return failed("stat " + path, errno);
  if (!S_ISREG(st.st_mode)) return refused(path + " is not a regular file");
  if (st.st_uid != euid) return refused(fmt::format("file {} is owned by uid {}, not uid {}", path, st.st_uid, euid));
  if ((st.st_mode & 07777) != kFileMode && ::fchmod(fd.get(), kFileMode) != 0) return failed("chmod " + path, errno);
  return fd;
}

}  // namespace

std::expected<InstanceLock, InstanceLock::Failure> InstanceLock::take(const std::string& dir, std::uint64_t netns) {
  const uid_t euid = ::geteuid();
  const auto slash = dir.rfind('/');
  if (slash == std::string::npos || slash + 1 == dir.size()) return refused(dir + " is not a directory name");
  const std::string parent_path = slash == 0 ? "/" : dir.substr(0, slash);
  std::unique_ptr<char, decltype(&::free)> real(::realpath(parent_path.c_str(), nullptr), &::free);
  if (!real) return failed("resolve " + parent_path, errno);
  const std::string dir_name = dir.substr(slash + 1);
  const std::string dir_path = join_path(real.get(), dir_name);
  auto parent = open_directory(real.get());
  if (!parent) return std::unexpected(Failure{false, std::move(parent.error())});
  // Before anything is made in it; with the directory as this user makes
  // it, which a sticky parent needs to vouch for it.
  std::vector<PathStep> to_be = parent->steps;
  to_be.push_back(PathStep{dir_path, euid, S_IFDIR | kDirMode});
  if (auto reason = unsafe_lock_dir(to_be, euid)) return refused(std::move(*reason));
  const std::string name = fmt::format("netns-{}.lock", netns);
  const std::string path = join_path(dir_path, name);

  for (int attempt = 0; attempt < kTakeAttempts; ++attempt) {
    auto dir_fd = open_lock_dir(*parent, dir_name, dir_path, euid);
    if (!dir_fd) return std::unexpected(std::move(dir_fd.error()));
    if (!*dir_fd) continue;
    auto fd = open_lock_file((*dir_fd)->get(), name, path, euid);
    if (!fd) return std::unexpected(std::move(fd.error()));
    if (!*fd) continue;
    if (::flock((*fd)->get(), LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      if (err != EWOULDBLOCK) return failed("lock " + path, err);
      return std::unexpected(Failure{true, held_by(holder_pid((*fd)->get()))});
    }
    if (!still_at((*fd)->get(), (*dir_fd)->get(), name)) continue;
    InstanceLock lock(std::move(parent->fd), dir_name, std::move(**dir_fd), name, std::move(**fd), path);
    const std::string pid = fmt::format("{}\n", ::getpid());
    if (::ftruncate(lock.file_.get(), 0) != 0) return failed("write " + path, errno);
    if (const ssize_t n = ::pwrite(lock.file_.get(), pid.data(), pid.size(), 0);
        n != static_cast<ssize_t>(pid.size())) {
      return failed("write " + path, n < 0 ? errno : EIO);
    }
    return lock;
  }
  return std::unexpected(Failure{false, Error("lock " + path + ": the file keeps being replaced")});
}

InstanceLock::~InstanceLock() {
  if (!file_) return;
  ::unlinkat(dir_.get(), name_.c_str(), 0);
  file_ = Fd();
  // Nothing left behind by a clean run: the directory goes with the last
  // lock in it (others' files keep it, and a taker racing this retries).
  (void)::unlinkat(parent_.get(), dir_name_.c_str(), AT_REMOVEDIR);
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

Result<std::optional<InstanceLock>> take_instance_lock() {
  auto netns = network_namespace_id();
  if (!netns) {
    warn_no_lock(netns.error().full());
    return std::optional<InstanceLock>();
  }
  std::vector<std::string> dirs = {"/run/vantrel-cli"};
  if (const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR"); runtime_dir != nullptr && *runtime_dir != '\0') {
    dirs.push_back(join_path(runtime_dir, "vantrel-cli"));
  }
  return take_instance_lock(dirs, *netns);
}

}  // namespace vantrel::cli
