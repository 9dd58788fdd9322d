// A mount namespace of the test's own, for the programs it starts with
// ChildOptions::mount_namespace: a file or directory of the host (/etc/hosts,
// /run) replaced for them alone. Mounts made here never reach the host's
// namespace, and the namespace goes when the last process in it ends.
#pragma once

#include <memory>
#include <string>

#include "tests/support/child_process.hpp"

namespace vantrel::testing {

class PrivateMounts {
 public:
  // Throws when the namespace cannot be made.
  PrivateMounts();
  ~PrivateMounts();
  PrivateMounts(const PrivateMounts&) = delete;
  PrivateMounts& operator=(const PrivateMounts&) = delete;

  // Puts `source` (a file or directory of the host) over `target` inside.
  void bind(const std::string& source, const std::string& target) const;
  // An empty tmpfs over the directory `target` inside.
  void tmpfs(const std::string& target) const;
  // Runs a shell command line inside; throws unless it exits with status 0.
  std::string run(const std::string& command) const;

  // For ChildOptions::mount_namespace.
  const std::string& path() const { return path_; }

 private:
  std::unique_ptr<ChildProcess> holder_;  // keeps the namespace alive
  std::string path_;
};

}  // namespace vantrel::testing
