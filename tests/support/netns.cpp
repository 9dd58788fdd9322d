/*
 * Moves the process into a new network namespace and runs shell commands there or in named
 * namespaces through the ip tool. sh and sh_ok wrap run_process with /bin/sh -c, and each _ok
 * variant turns a nonzero status into an exception carrying standard error. NamedNetns builds a
 * unique name, creates the namespace, brings its loopback up, and deletes it when destroyed.
 */
#include "tests/support/netns.hpp"

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace vantrel::testing {

void enter_fresh_netns() {
  // unshare changes the calling thread's namespace, and every process it starts afterwards
  // inherits it.
  if (unshare(CLONE_NEWNET) != 0) {
    throw std::runtime_error(std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno) +
                             " (run the tests as root)");
  }
  // Loopback starts down in a new namespace; this shell already runs inside it.
  sh_ok("ip link set lo up");
}

ProcessResult sh(const std::string& command) { return run_process({"/bin/sh", "-c", command}); }

std::string sh_ok(const std::string& command) {
  auto r = sh(command);
  if (r.status != 0) {
    throw std::runtime_error("`" + command + "` exited with " + std::to_string(r.status) + ": " + r.err);
  }
  return r.out;
}

std::vector<std::string> nonempty_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    while (!l.empty() && l.back() == ' ') l.pop_back();
    if (!l.empty()) out.push_back(l);
  }
  return out;
}

NamedNetns::NamedNetns(const std::string& prefix) {
  static std::atomic<int> counter{0};
  // The pid keeps concurrent test processes apart and the counter keeps one process's namespaces
  // apart: prefix "vt" in pid 4100 first gives "vt-4100-0".
  name_ = prefix + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
  sh_ok("ip netns add " + name_);
  exec_ok("ip link set lo up");
}

// The status is ignored, so destruction never throws.
NamedNetns::~NamedNetns() { sh("ip netns del " + name_); }

ProcessResult NamedNetns::exec(const std::string& command) const {
  return run_process({"ip", "netns", "exec", name_, "/bin/sh", "-c", command});
}

std::string NamedNetns::exec_ok(const std::string& command) const {
  auto r = exec(command);
  if (r.status != 0) {
    throw std::runtime_error("in " + name_ + ": `" + command + "` exited with " + std::to_string(r.status) + ": " +
                             r.err);
  }
  return r.out;
}

}  // namespace vantrel::testing
