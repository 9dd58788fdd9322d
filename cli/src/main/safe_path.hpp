// What root may trust of a path another local user could have prepared.
//
// The rule is OpenSSH's for its own files: no step of the path, from / down
// to its end, may be writable by a user other than its owner and root, who
// could otherwise swap what the step holds for something of their choosing.
// A sticky directory (/tmp) is safe for the entries in it that root or this
// process's user owns: no other user can rename or remove those.
//
// The walk opens each directory relative to the one before, without
// following symbolic links, and judges what fstat says of the opened
// descriptor; every later step then works relative to the last descriptor,
// so that a component swapped in between cannot redirect it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace vantrel::cli {

// An owned descriptor, closed with its owner.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const { return fd_; }
  // Hands the descriptor over, for a close whose error counts.
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

// One step of a path as fstat saw it.
struct PathStep {
  std::string path;
  uid_t owner = 0;
  mode_t mode = 0;  // st_mode: the type and the permission bits
};

PathStep path_step(std::string path, const struct stat& st);

// Who may own each step: anyone (the user's own configuration file, in the
// user's own directories), or only root and this process's user (what the
// process itself keeps, such as its lock).
enum class Owners { Any, RootOrSelf };

// Why the path whose steps are `steps` ("/" first, each later one an entry
// of the one before) is not safe for a process of effective user `euid`, for
// the first step at fault: "directory {} can be written by users other than
// its owner and root (mode {:04o})", the same of a sticky directory with
// ", and {entry} in it belongs to uid {}", or "{kind} {} is owned by uid {},
// not root" (not "root or uid {euid}" when the process is not root's).
// nullopt when the path is safe.
std::optional<std::string> unsafe_path_reason(std::span<const PathStep> steps, uid_t euid, Owners owners = Owners::Any);

// A directory opened one component at a time from "/".
struct OpenedDirectory {
  Fd fd;
  std::vector<PathStep> steps;  // "/" first, the directory itself last
};

// Opens the absolute, canonical directory `path` ("/" or "/a/b", as
// realpath gives it): each component relative to the one before with
// O_NOFOLLOW, and fstat of each. The directory itself is opened for reading
// (listing, fsync), those above it for the walk only. Fails with "open {}"
// naming the first step that does not open as a directory, over the OS error
// (ELOOP or ENOTDIR for a symbolic link). Judges nothing: see
// unsafe_path_reason.
Result<OpenedDirectory> open_directory(std::string_view path);

// A directory's path joined with the name of an entry in it.
std::string join_path(std::string_view dir, std::string_view name);

}  // namespace vantrel::cli
