// What the process must be allowed before the client starts.
#pragma once

#include "common/error.hpp"

namespace vantrel::cli {

// Succeeds when the calling thread holds CAP_NET_ADMIN in its effective set:
// the TUN interface, the routes and DNS all need it, and without it every
// connection would fail at the TUN interface, again and again. The error
// tells the user what to do.
Result<void> check_net_admin();

}  // namespace vantrel::cli
