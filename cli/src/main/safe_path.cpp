/*
 * Holds the owned descriptor, the judgement of whether a path is safe, and the walk that opens a
 * directory one component at a time. open_directory records a PathStep for each step, "/" first,
 * and unsafe_path_reason later judges that list. The list is checked from / downward and the first
 * reason found is returned, so the step nearest to / is the one named. The owner is checked only
 * for Owners::RootOrSelf. The mode is always checked, and a sticky directory is excused only by
 * the owner of the step below it.
 */
#include "cli/src/main/safe_path.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace vantrel::cli {
namespace {

const char* kind_of(mode_t mode) { return S_ISDIR(mode) ? "directory" : "file"; }

bool root_or(uid_t owner, uid_t euid) { return owner == 0 || owner == euid; }

std::optional<std::string> unsafe_owner(const PathStep& step, uid_t euid) {
  if (root_or(step.owner, euid)) return std::nullopt;
  const std::string allowed = euid == 0 ? "not root" : fmt::format("neither root nor uid {}", euid);
  return fmt::format("{} {} is owned by uid {}, {}", kind_of(step.mode), step.path, step.owner, allowed);
}

// `entry` is the step inside `step`, if any: in a sticky directory only its
// owner (and root) may rename or remove it.
std::optional<std::string> unsafe_mode(const PathStep& step, const PathStep* entry, uid_t euid) {
  // Without a group or other write bit the step passes, whatever its sticky bit.
  if ((step.mode & (S_IWGRP | S_IWOTH)) == 0) return std::nullopt;
  const std::string writable = fmt::format("{} {} can be written by users other than its owner and root (mode {:04o})",
                                           kind_of(step.mode), step.path, step.mode & 07777);
  const bool sticky = S_ISDIR(step.mode) && (step.mode & S_ISVTX) != 0;
  // The sticky excuse applies only to a directory that has an entry below it. A sticky file
  // (01666), or a sticky directory that is the last step, is reported as writable.
  if (!sticky || entry == nullptr) return writable;
  if (root_or(entry->owner, euid)) return std::nullopt;
  return fmt::format("{}, and {} in it belongs to uid {}", writable, entry->path, entry->owner);
}

}  // namespace

Fd& Fd::operator=(Fd&& o) noexcept {
  // Guards against self-move, which would otherwise close the very descriptor that is about to be
  // kept.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

PathStep path_step(std::string path, const struct stat& st) { return {std::move(path), st.st_uid, st.st_mode}; }

std::optional<std::string> unsafe_path_reason(std::span<const PathStep> steps, uid_t euid, Owners owners) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (owners == Owners::RootOrSelf) {
      if (auto reason = unsafe_owner(steps[i], euid)) return reason;
    }
    // The entry is the next step, so a sticky directory is judged by the owner of its child rather
    // than by its own owner.
    const PathStep* entry = i + 1 < steps.size() ? &steps[i + 1] : nullptr;
    if (auto reason = unsafe_mode(steps[i], entry, euid)) return reason;
  }
  return std::nullopt;
}

Result<OpenedDirectory> open_directory(std::string_view path) {
  if (!path.starts_with('/')) return fail(fmt::format("open {}: not an absolute path", path));
  // The directory itself is read (listing, fsync); those above only walked.
  const auto flags = [](std::string_view rest) { return (rest.empty() ? O_RDONLY : O_PATH) | O_DIRECTORY | O_CLOEXEC; };
  OpenedDirectory opened;
  std::string so_far = "/";
  std::string_view rest = path.substr(1);
  // For path "/", rest is empty and / is opened O_RDONLY, because it is the directory wanted.
  // Otherwise / is opened O_PATH, only to be walked through.
  Fd fd(::open("/", flags(rest)));
  for (;;) {
    if (!fd) return std::unexpected(Error::from_errno(errno).context("open " + so_far));
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(Error::from_errno(errno).context("stat " + so_far));
    // O_PATH with O_NOFOLLOW would open a symbolic link itself.
    if (!S_ISDIR(st.st_mode)) return std::unexpected(Error::from_errno(ENOTDIR).context("open " + so_far));
    opened.steps.push_back(path_step(so_far, st));
    if (rest.empty()) break;
    const std::size_t slash = rest.find('/');
    const std::string name(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    so_far = join_path(so_far, name);
    // "//", "." or ".." would make so_far disagree with what is actually opened. The error names
    // the whole path given, not the step.
    if (name.empty() || name == "." || name == "..") return fail(fmt::format("open {}: not a canonical path", path));
    fd = Fd(::openat(fd.get(), name.c_str(), flags(rest) | O_NOFOLLOW));
  }
  opened.fd = std::move(fd);
  return opened;
}

std::string join_path(std::string_view dir, std::string_view name) {
  // Example: join_path("/", "etc") gives "/etc" with no double slash, and join_path("/etc", "v")
  // gives "/etc/v".
  std::string joined(dir);
  if (!joined.ends_with('/')) joined += '/';
  joined += name;
  return joined;
}

}  // namespace vantrel::cli
