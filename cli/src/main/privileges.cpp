/*
 * Reads the calling thread's capability sets with the raw capget system call, and fails with a
 * message telling the user to run as root when CAP_NET_ADMIN is missing from the effective set.
 */
#include "cli/src/main/privileges.hpp"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace vantrel::cli {

Result<void> check_net_admin() {
  // capget(2) has no glibc wrapper; pid 0 is the calling thread.
  __user_cap_header_struct header{.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
  std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> sets{};
  if (::syscall(SYS_capget, &header, sets.data()) != 0) {
    return std::unexpected(Error::from_errno(errno).context("Failed to read the process's capabilities"));
  }
  // Version 3 spreads the capability bits over two 32-bit words: CAP_TO_INDEX picks the word that
  // holds CAP_NET_ADMIN and CAP_TO_MASK picks its bit.
  const auto& set = sets[CAP_TO_INDEX(CAP_NET_ADMIN)];
  if ((set.effective & CAP_TO_MASK(CAP_NET_ADMIN)) == 0) {
    return fail("Missing the right to manage network interfaces and routes (CAP_NET_ADMIN): run vantrel-cli as root");
  }
  return ok();
}

}  // namespace vantrel::cli
