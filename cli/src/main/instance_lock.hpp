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
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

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
  // (0755) and the file (0644) as needed, and writes this process's pid into
  // the file. Another holder gives "Another vantrel-cli (pid {}) is already
  // running in this network namespace".
  static std::expected<InstanceLock, Failure> take(const std::string& dir, std::uint64_t netns);

  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&&) = delete;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  // Removes the file, then lets go of the lock: whoever opened the file
  // before it went finds it gone once the lock is theirs, and tries again.
  ~InstanceLock();

  const std::string& path() const { return path_; }

 private:
  InstanceLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  int fd_ = -1;
  std::string path_;
};

// The inode of this process's network namespace, which names its lock.
Result<std::uint64_t> network_namespace_id();

// The first of `dirs` that takes the lock of `netns`: the lock, or nullopt
// with a WARN when none can hold it; the "Another vantrel-cli ..." error
// when another process holds it.
Result<std::optional<InstanceLock>> take_instance_lock(const std::vector<std::string>& dirs, std::uint64_t netns);

// Takes the lock of this process's namespace for the rest of the run, from
// /run/vantrel-cli or else $XDG_RUNTIME_DIR/vantrel-cli. True when held;
// false when it cannot be had (WARN: a second instance goes unnoticed, and
// nothing a killed run left may be swept). Fails when another process holds
// it. Blocking; call once.
Result<bool> hold_instance_lock();

// Lets go of the lock hold_instance_lock took, removing its file: once the
// run's clean-up is over. (A process that ends without it leaves the file,
// which the next client in the namespace takes over.)
void release_instance_lock();

}  // namespace vantrel::cli
