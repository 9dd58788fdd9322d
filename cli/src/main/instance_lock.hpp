// One vantrel-cli per network namespace: routes are per namespace, and two
// clients in one would fight over them (the second finds the first's routes
// and leaves them, and sweeping what a killed run left would take a running
// client's routes away).
//
// The lock is flock(2) on a file named for the namespace, netns-<inode of
// /proc/self/ns/net>.lock, under /run/vantrel-cli, or under
// $XDG_RUNTIME_DIR/vantrel-cli where /run takes no file. The holder writes
// its pid into it for the message of the next one. Clients in different
// namespaces never meet. The kernel lets go of the lock when the process
// ends, however it ends; a clean end also removes the file, and the
// directory when no other lock is in it.
//
// flock works on any descriptor, a read-only one too, and whoever may
// remove the file takes the lock away from its holder: no other user may
// reach either. The directory is used only when it is a real directory of
// this process's user that no one else may write (0700 when made here), in
// directories that root or this user own and no one else may write
// (safe_path.hpp); the file is 0600. Everything past the parent directory is
// opened relative to a checked descriptor, without following links.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "cli/src/main/safe_path.hpp"
#include "common/error.hpp"

namespace vantrel::cli {

class InstanceLock {
 public:
  // Why take() failed: another process holds the lock (`held`, with the
  // message naming its pid), or the directory or file would not do.
  struct Failure {
    bool held = false;
    Error error;
  };

  // Takes the lock of namespace `netns` in `dir`, creating the directory
  // (0700) and the file (0600) as needed, and writes this process's pid into
  // the file. `dir` itself must be a real directory; the path to it is
  // resolved once (realpath) and then walked from /. Another holder gives
  // "Another vantrel-cli (pid {}) is already running in this network
  // namespace"; a directory or file that would not do gives the reason.
  static std::expected<InstanceLock, Failure> take(const std::string& dir, std::uint64_t netns);

  InstanceLock(InstanceLock&& other) noexcept = default;
  InstanceLock& operator=(InstanceLock&&) = delete;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  // Removes the file, then lets go of the lock: whoever opened the file
  // before it went finds it gone once the lock is theirs, and tries again.
  ~InstanceLock();

  const std::string& path() const { return path_; }

 private:
  InstanceLock(Fd parent, std::string dir_name, Fd dir, std::string name, Fd file, std::string path)
      : parent_(std::move(parent)),
        dir_name_(std::move(dir_name)),
        dir_(std::move(dir)),
        name_(std::move(name)),
        file_(std::move(file)),
        path_(std::move(path)) {}

  Fd parent_;  // the directory the lock's directory is in
  std::string dir_name_;
  Fd dir_;
  std::string name_;
  Fd file_;  // holds the lock
  std::string path_;
};

// The inode of this process's network namespace, which names its lock.
Result<std::uint64_t> network_namespace_id();

// The first of `dirs` that takes the lock of `netns`: the lock, or nullopt
// with a WARN naming each directory's reason when none can hold it; the
// "Another vantrel-cli ..." error when another process holds it.
Result<std::optional<InstanceLock>> take_instance_lock(const std::vector<std::string>& dirs, std::uint64_t netns);

// The lock of this process's namespace, from /run/vantrel-cli or else
// $XDG_RUNTIME_DIR/vantrel-cli: the lock, or nullopt with a WARN when it
// cannot be had (a second instance goes unnoticed, and nothing a killed run
// left may be swept). Fails when another process holds it. Blocking.
Result<std::optional<InstanceLock>> take_instance_lock();

}  // namespace vantrel::cli
