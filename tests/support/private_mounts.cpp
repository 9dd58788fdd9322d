/*
 * Keeps a mount namespace alive through a long-running unshare child and runs mount commands
 * inside it with nsenter. The namespace is reached through the holder's /proc/<pid>/ns/mnt path,
 * so run, bind, tmpfs and any child using path() need the holder still running.
 */
#include "tests/support/private_mounts.hpp"

#include <stdexcept>

#include "tests/support/netns.hpp"
#include "tests/support/wait.hpp"

namespace vantrel::testing {
namespace {

// Each ' becomes '\'' (close, escaped quote, reopen): it's gives 'it'\''s'.
std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

PrivateMounts::PrivateMounts() {
  // unshare makes every mount in the new namespace private, so nothing done
  // inside propagates back; it prints once the namespace exists.
  holder_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{system_program("unshare"), "--mount", "--propagation", "private", "--",
                               system_program("sh"), "-c", "echo ready; exec sleep infinity"});
  // The namespace exists once "ready" arrives; on a throw the holder member is destroyed, which
  // kills and reaps unshare.
  if (!holder_->wait_for("ready", 10s)) throw std::runtime_error("unshare --mount did not start: " + holder_->err());
  path_ = "/proc/" + std::to_string(holder_->pid()) + "/ns/mnt";
}

PrivateMounts::~PrivateMounts() = default;

std::string PrivateMounts::run(const std::string& command) const {
  // The outer /bin/sh of sh_ok parses this line, so the quoted command reaches the inner sh -c as
  // one argument.
  return sh_ok(system_program("nsenter") + " --mount=" + path_ + " -- " + system_program("sh") + " -c " +
               quoted(command));
}

void PrivateMounts::bind(const std::string& source, const std::string& target) const {
  run("mount --bind " + quoted(source) + " " + quoted(target));
}

void PrivateMounts::tmpfs(const std::string& target) const {
  run("mount -t tmpfs -o mode=0755 vantrel-test " + quoted(target));
}

}  // namespace vantrel::testing
