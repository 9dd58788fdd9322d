// Network namespaces for tests that touch the kernel's network state.
//
// A test process moves itself into a fresh, unnamed namespace before it
// creates its runtime: every thread it starts afterwards (and every command
// it runs) lives there too, and the kernel removes the namespace with all its
// interfaces and routes when the process exits, also when a test fails.
// Extra namespaces (a peer on the other end of a veth pair) are named, and
// removed by their owner's destructor.
#pragma once

#include <string>
#include <vector>

#include "tests/support/process.hpp"

namespace vantrel::testing {

// Moves the calling thread into a new network namespace with loopback up.
// Call on the main thread before any Runtime exists. Throws when it cannot.
void enter_fresh_netns();

// Runs a shell command line; returns its result.
ProcessResult sh(const std::string& command);
// Runs a shell command line and throws unless it exits with status 0.
std::string sh_ok(const std::string& command);
// The lines of a command's output, trailing blanks cut, empty lines dropped.
std::vector<std::string> nonempty_lines(const std::string& text);

// A named namespace (`ip netns add`), deleted on destruction.
class NamedNetns {
 public:
  explicit NamedNetns(const std::string& prefix);
  ~NamedNetns();
  NamedNetns(const NamedNetns&) = delete;
  NamedNetns& operator=(const NamedNetns&) = delete;

  const std::string& name() const { return name_; }
  // "ip netns exec <name> " + command, through the shell.
  ProcessResult exec(const std::string& command) const;
  std::string exec_ok(const std::string& command) const;

 private:
  std::string name_;
};

}  // namespace vantrel::testing
